// Loading a run-time module: a shared library found by file name, first in
// a given directory by absolute path, then by plain name, and entered
// through its exported function "GetModule", which returns the library's
// module object.
//
// A library whose module object was obtained is never unmapped, not even
// when its loader goes: objects the library made (and threads it started)
// may outlive the loader, and their code must stay in place. Failed loads
// free the library before they throw.
#ifndef ZUVI_SRC_CONNECTION_MODULE_H_
#define ZUVI_SRC_CONNECTION_MODULE_H_

#include <stdexcept>
#include <string>

namespace module {

// The library part: file name, directory and library handle.
class ModuleBase {
 public:
  // `directory` is where the library is looked for first; it is used only
  // when it is absolute (an empty or relative directory would mean the
  // current directory, which is never searched).
  ModuleBase(const std::string& fileName, const std::string& directory);
  // Gives up the loader's hold on the library (a library that delivered its
  // module object stays mapped).
  virtual ~ModuleBase();
  ModuleBase(const ModuleBase&) = delete;
  ModuleBase& operator=(const ModuleBase&) = delete;

  const std::string& getFileName() const { return fileName_; }
  const std::string& getDirectory() const { return directory_; }
  bool isLoaded() const { return handle_ != nullptr; }

 protected:
  // Loads the library unless loaded already, and returns the address of
  // its "GetModule". Throws std::runtime_error "Unable to load '<file
  // name>'", or, having freed the library, "Unable to retrieve procedure
  // address of 'GetModule' from '<file name>'".
  void* loadEntry();
  // Frees the library and throws std::runtime_error "Unable to obtain
  // Module object by invoking 'GetModule' from '<file name>'".
  [[noreturn]] void failNullObject();
  // Keeps the library in the process for good.
  void pin();

 private:
  void freeLibrary();

  const std::string fileName_;
  const std::string directory_;
  std::string loadedAs_;  // the name dlopen succeeded with
  void* handle_;
};

// The module object part: the object `GetModule` returned, of type T.
template <typename T>
class Module : public ModuleBase {
 public:
  using ModuleBase::ModuleBase;

  // Loads the library and obtains its module object; does nothing when
  // that was done before. Throws std::runtime_error as described above.
  void load() {
    if (object_ != nullptr) return;
    typedef T* (*Entry)();
    T* object = reinterpret_cast<Entry>(loadEntry())();
    if (object == nullptr) failNullObject();
    pin();
    object_ = object;
  }

  // The module object, null until loaded. It is never released.
  T* get() const { return object_; }
  T* operator->() const { return object_; }

 private:
  T* object_ = nullptr;
};

}  // namespace module

#endif  // ZUVI_SRC_CONNECTION_MODULE_H_
