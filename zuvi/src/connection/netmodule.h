// The loader of the network module: the library "libferrox2.so", looked for
// in the directory of libferrox-dev.so first and by plain name second, whose
// "GetModule" returns the process-wide net::IModule.
#ifndef ZUVI_SRC_CONNECTION_NETMODULE_H_
#define ZUVI_SRC_CONNECTION_NETMODULE_H_

#include <string>

#include "connection/module.h"
#include "ferrox2/module.h"

namespace net {

class Module : public module::Module<IModule> {
 public:
  // The module's file name on this platform.
  static std::string defaultFileName();
  // The directory net_getModulePath reports; empty when it is unknown.
  static std::string defaultDirectory();

  // The network module by its own name, beside libferrox-dev.so.
  Module();
  // Another file or place (tests).
  Module(const std::string& fileName, const std::string& directory);
};

}  // namespace net

#endif  // ZUVI_SRC_CONNECTION_NETMODULE_H_
