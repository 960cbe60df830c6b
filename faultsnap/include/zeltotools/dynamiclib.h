// One loaded shared library, freed with its holder.
#ifndef ZELTOTOOLS_DYNAMICLIB_H_
#define ZELTOTOOLS_DYNAMICLIB_H_

#include "zeltotools/export.h"

namespace ZeltoCommon {

class ZELTOTOOLS_EXPORT DynamicLib {
 public:
  // Loads the library at `path` (all symbols bound now, kept to itself).
  // Give a path with a '/': a bare name would make the system search for
  // it. Nothing is loaded when that fails.
  explicit DynamicLib(const char* path);
  virtual ~DynamicLib();
  DynamicLib(const DynamicLib&) = delete;
  DynamicLib& operator=(const DynamicLib&) = delete;

  virtual bool IsLoaded() const;
  // The address of the named export; null when absent or nothing is loaded.
  virtual void* GetProcAddress(const char* name) const;

 private:
  void* handle_;
};

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_DYNAMICLIB_H_
