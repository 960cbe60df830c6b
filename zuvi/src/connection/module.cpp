// Loading a run-time module library.
#include "connection/module.h"

#include <dlfcn.h>

#include <log4cxx/logger.h>

namespace module {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.Module");
  return instance;
}

const char kEntry[] = "GetModule";

// dlopen's last error text, for the log.
std::string lastError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

ModuleBase::ModuleBase(const std::string& fileName, const std::string& directory)
    : fileName_(fileName), directory_(directory), handle_(nullptr) {}

ModuleBase::~ModuleBase() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* ModuleBase::loadEntry() {
  LOG4CXX_TRACE(logger(), "load('" << fileName_ << "', '" << directory_ << "')");
  if (handle_ == nullptr) {
    if (!directory_.empty() && directory_[0] == '/') {
      std::string path = directory_;
      if (path.back() != '/') path += '/';
      path += fileName_;
      handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_ != nullptr) {
        loadedAs_ = path;
      } else {
        LOG4CXX_DEBUG(logger(), "unable to load '" << path << "': " << lastError());
      }
    }
    // A plain name is looked up in the system's library path only; a name
    // with a '/' would be taken relative to the current directory.
    if (handle_ == nullptr && fileName_.find('/') == std::string::npos) {
      handle_ = ::dlopen(fileName_.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_ != nullptr) {
        loadedAs_ = fileName_;
      } else {
        LOG4CXX_DEBUG(logger(), "unable to load '" << fileName_ << "': " << lastError());
      }
    }
    if (handle_ == nullptr) throw std::runtime_error("Unable to load '" + fileName_ + "'");
    LOG4CXX_DEBUG(logger(), "loaded '" << loadedAs_ << "'");
  }
  void* entry = ::dlsym(handle_, kEntry);
  if (entry == nullptr) {
    freeLibrary();
    throw std::runtime_error("Unable to retrieve procedure address of '" + std::string(kEntry) +
                             "' from '" + fileName_ + "'");
  }
  return entry;
}

void ModuleBase::failNullObject() {
  freeLibrary();
  throw std::runtime_error("Unable to obtain Module object by invoking '" + std::string(kEntry) +
                           "' from '" + fileName_ + "'");
}

void ModuleBase::pin() {
  // Marks the loaded library as never to be unloaded; the extra handle is
  // given back at once, the mark stays.
  void* pinned = ::dlopen(loadedAs_.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (pinned != nullptr) {
    ::dlclose(pinned);
  } else {
    // Unable to mark it: never give up our own handle instead.
    LOG4CXX_WARN(logger(), "unable to pin '" << loadedAs_ << "': " << lastError());
    handle_ = nullptr;
  }
}

void ModuleBase::freeLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
  loadedAs_.clear();
}

}  // namespace module
