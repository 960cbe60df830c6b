// The loader of the network module.
#include "connection/netmodule.h"

#include "ferrox-dev/modulepath.h"

namespace net {

namespace {
// The longest directory taken from net_getModulePath, in characters.
constexpr std::size_t kMaxDirectory = 1024;
}  // namespace

std::string Module::defaultFileName() { return std::string("lib") + "ferrox2" + ".so"; }

std::string Module::defaultDirectory() {
  char buffer[kMaxDirectory + 1] = {};
  net_getModulePath(buffer, sizeof(buffer));
  return buffer;
}

Module::Module() : module::Module<IModule>(defaultFileName(), defaultDirectory()) {}

Module::Module(const std::string& fileName, const std::string& directory)
    : module::Module<IModule>(fileName, directory) {}

}  // namespace net
