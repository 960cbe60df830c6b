// DynamicLib over dlopen (see dynamiclib.h).
#include "zeltotools/dynamiclib.h"

#include <dlfcn.h>

namespace ZeltoCommon {

// A null path gives an unloaded library without calling dlopen. RTLD_NOW resolves every symbol at
// load, so an unresolved one makes dlopen fail here. RTLD_LOCAL keeps the library's symbols out of
// the global lookup.
DynamicLib::DynamicLib(const char* path)
    : handle_(path != nullptr ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr) {}

// Releases the handle only when dlopen succeeded.
DynamicLib::~DynamicLib() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

bool DynamicLib::IsLoaded() const { return handle_ != nullptr; }

// Returns null when the library is not loaded or the name is null.
void* DynamicLib::GetProcAddress(const char* name) const {
  return handle_ != nullptr && name != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace ZeltoCommon
