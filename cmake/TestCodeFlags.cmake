# kob_compile_test_code_with(<options>...)
#
# Test code is compiled with the given options after those of the build type,
# so that they win where they differ (the last -O counts). Test code is every
# target whose folder, or whose every source, lies in a `tests` or `fuzz`
# folder or in the test kit (`testing/`): the test binaries, their support
# libraries, fixtures and helper programs. The code under test, the programs,
# the benchmarks and every target a benchmark links (some test support
# carries their calls) keep the build type's flags.
#
# Why: two thirds of the compile time of each tree went to test code, much of
# it to optimising and describing (debug information) what the tests' many
# assertions and tables instantiate. What the tests check runs in the code
# under test.
#
# Called once at the end of the top-level CMakeLists.txt, when every target
# exists; no options change nothing.
function(kob_compile_test_code_with)
  if(NOT ARGN)
    return()
  endif()
  _kob_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(benchmarked "")
  foreach(target IN LISTS targets)
    get_target_property(source_dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source_dir})
    if(relative MATCHES "^bench(/|$)")
      _kob_linked_closure(${target} benchmarked)
    endif()
  endforeach()
  foreach(target IN LISTS targets)
    _kob_is_test_code(${target} test)
    if(test AND NOT target IN_LIST benchmarked)
      target_compile_options(${target} PRIVATE ${ARGN})
    endif()
  endforeach()
endfunction()

# Every compiled target defined in <dir> or below it.
function(_kob_targets_below dir result)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _kob_targets_below(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# Adds <target> and every target it links, directly or through others, to the
# list named <closure>.
function(_kob_linked_closure target closure)
  set(seen ${${closure}})
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      if(TARGET ${link})
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${closure} ${seen} PARENT_SCOPE)
endfunction()

function(_kob_is_test_path path result)
  set(answer OFF)
  foreach(root IN ITEMS ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    file(RELATIVE_PATH relative ${root} ${path})
    if(relative MATCHES "^\\.\\./")
      continue()
    elseif(relative MATCHES "^testing(/|$)" OR relative MATCHES "(^|/)(tests|fuzz)(/|$)")
      set(answer ON)
    endif()
  endforeach()
  set(${result} ${answer} PARENT_SCOPE)
endfunction()

# Whether <target> is test code: its folder is, or each of its sources is
# (targets of test code defined beside their component, as in platform/json).
function(_kob_is_test_code target result)
  get_target_property(source_dir ${target} SOURCE_DIR)
  _kob_is_test_path(${source_dir} test)
  if(NOT test)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
      _kob_is_test_path(${source} test)
      if(NOT test)
        break()
      endif()
    endforeach()
  endif()
  set(${result} ${test} PARENT_SCOPE)
endfunction()
