# zuvi_generate_interfaces(<target>
#     DEFINITIONS <file.zidl>...
#     [INCLUDE_PREFIX <dir>]          # default: <target>
#     [EXPORT_MACRO <macro> EXPORT_HEADER <header>])
#
# Generates the C++ code of the remote interfaces and records declared in
# each definition file (see zuvigen.py for the language) into the build tree
# and adds it to <target>: <file>.h under <build>/generated/include/<prefix>/
# (a PUBLIC include directory of the target, so users write
# #include "<prefix>/<file>.h") and <file>.cpp as a private source. Files
# that a definition imports are tracked, so editing them regenerates it.
# Usable from any directory added after zuvi.
set(ZUVI_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/zuvigen.py CACHE INTERNAL "")

function(zuvi_generate_interfaces target)
  # Imported targets belong to the directory that finds them: find it here.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  cmake_parse_arguments(ARG "" "INCLUDE_PREFIX;EXPORT_MACRO;EXPORT_HEADER" "DEFINITIONS" ${ARGN})
  if(NOT ARG_DEFINITIONS)
    message(FATAL_ERROR "zuvi_generate_interfaces(${target}): no DEFINITIONS given")
  endif()
  if(NOT ARG_INCLUDE_PREFIX)
    set(ARG_INCLUDE_PREFIX ${target})
  endif()
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(options --include-prefix ${ARG_INCLUDE_PREFIX})
  if(ARG_EXPORT_MACRO)
    list(APPEND options --export-macro ${ARG_EXPORT_MACRO} --export-header ${ARG_EXPORT_HEADER})
  endif()

  foreach(definition IN LISTS ARG_DEFINITIONS)
    get_filename_component(definition ${definition} ABSOLUTE)
    get_filename_component(stem ${definition} NAME_WE)
    set(header ${outdir}/include/${ARG_INCLUDE_PREFIX}/${stem}.h)
    set(source ${outdir}/src/${stem}.cpp)
    set(depfile ${outdir}/deps/${stem}.d)
    add_custom_command(
      OUTPUT ${header} ${source}
      COMMAND Python3::Interpreter ${ZUVI_GENERATOR}
              --input ${definition} --header ${header} --source ${source}
              --depfile ${depfile} ${options}
      DEPENDS ${definition} ${ZUVI_GENERATOR}
      DEPFILE ${depfile}
      COMMENT "Generating remote interface code from ${stem}.zidl"
      VERBATIM)
    target_sources(${target} PRIVATE ${source} ${header})
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${outdir}/include>)
endfunction()
