// The origin of a fault's code (see faultorigin.h).
#include "faultorigin.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>

#include "signalsafe.h"

namespace ZeltoCommon {

namespace {

// A directory by identity, so that two spellings of one path compare equal.
struct DirectoryId {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

// Written once when faultsnap is loaded, only read afterwards.
DirectoryId ownLibraryDirectory;

// The identity of the directory that holds the file `path`.
DirectoryId DirectoryOf(const char* path) {
  DirectoryId id;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return id;
  char buffer[PATH_MAX];
  FixedText directory(buffer, sizeof buffer);
  directory.text(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
  struct stat about = {};
  if (!directory.fits() || ::stat(directory.c_str(), &about) != 0) return id;
  id.device = about.st_dev;
  id.inode = about.st_ino;
  id.known = true;
  return id;
}

// The link map entry of the module that holds `address`; null when none.
const link_map* ModuleOf(const void* address) {
  dl_find_object found;
  if (::_dl_find_object(const_cast<void*>(address), &found) != 0) return nullptr;
  return found.dlfo_link_map;
}

}  // namespace

void NoteOwnLibraryDirectory() {
  const link_map* own = ModuleOf(reinterpret_cast<const void*>(&NoteOwnLibraryDirectory));
  if (own != nullptr) ownLibraryDirectory = DirectoryOf(own->l_name);
}

CodeOrigin OriginOf(std::uintptr_t address) {
  CodeOrigin origin;
  const link_map* module = address != 0 ? ModuleOf(reinterpret_cast<const void*>(address)) : nullptr;
  if (module == nullptr || module->l_name == nullptr) return origin;
  origin.module = module->l_name;
  if (*origin.module == '\0') {
    origin.canTakeException = true;  // the program
    return origin;
  }
  const DirectoryId directory = DirectoryOf(origin.module);
  origin.canTakeException = ownLibraryDirectory.known && directory.known &&
                            directory.device == ownLibraryDirectory.device &&
                            directory.inode == ownLibraryDirectory.inode;
  return origin;
}

std::uintptr_t InstructionAddress(const ucontext_t& context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(context.uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

}  // namespace ZeltoCommon
