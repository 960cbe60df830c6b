// The network module loader: its three failure texts, where it looks for
// the library (never in the current directory), and a library that stays
// in place while objects it made live.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/smartptr.h"
#include "connection/netmodule.h"
#include "ferrox-dev/modulepath.h"
#include "ferrox-dev/socketoptions.h"

namespace {

const std::string kFixtures = MODULE_FIXTURE_DIR;

// The message of the std::runtime_error that loading throws, or a note.
std::string loadFailure(net::Module& loader) {
  try {
    loader.load();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(loaded)";
}

// Whether a library of that path or name is mapped in the process now.
bool resident(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

std::string ferroxDevDirectory() {
  char buffer[PATH_MAX + 1] = {};
  net_getModulePath(buffer, sizeof(buffer));
  return buffer;
}

// Refuses every channel.
class Refuser : public net::IChannelAcceptor {
 public:
  net::IChannelHandler* accept(net::IChannel*) override { return nullptr; }
};

TEST(NetModuleLoader, EachFailureHasItsTextAndLeavesNothingLoaded) {
  struct Case {
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"libzuvi_module_missing.so", "Unable to load 'libzuvi_module_missing.so'"},
      {"libzuvi_module_noentry.so",
       "Unable to retrieve procedure address of 'GetModule' from 'libzuvi_module_noentry.so'"},
      {"libzuvi_module_nullmodule.so",
       "Unable to obtain Module object by invoking 'GetModule' from "
       "'libzuvi_module_nullmodule.so'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    net::Module loader(c.file, kFixtures);
    EXPECT_EQ(loadFailure(loader), c.expected);
    EXPECT_EQ(loader.get(), nullptr);
    EXPECT_FALSE(loader.isLoaded());
    EXPECT_FALSE(resident(kFixtures + "/" + c.file)) << "freed before the exception";
  }
}

TEST(NetModuleLoader, FindsTheNetworkModuleBesideFerroxDev) {
  net::Module loader;
  EXPECT_EQ(loader.getFileName(), "libferrox2.so");
  EXPECT_EQ(loader.getDirectory(), ferroxDevDirectory());
  ASSERT_FALSE(loader.getDirectory().empty());
  loader.load();
  ASSERT_NE(loader.get(), nullptr);
  net::IModule* first = loader.get();
  loader.load();
  EXPECT_EQ(loader.get(), first);
  EXPECT_TRUE(resident(loader.getDirectory() + "/libferrox2.so"));
}

TEST(NetModuleLoader, FallsBackToThePlainNameButNeverToTheCurrentDirectory) {
  for (const char* directory : {"", "/no/such/directory", "relative/dir"}) {
    SCOPED_TRACE(directory);
    net::Module loader("libferrox2.so", directory);
    EXPECT_EQ(loadFailure(loader), "(loaded)");
  }

  // The fixture lies in the current directory only: a plain name, a
  // relative directory and a relative path must all miss it.
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(::chdir(kFixtures.c_str()), 0);
  const std::pair<std::string, std::string> attempts[] = {
      {"libzuvi_module_nullmodule.so", ""},
      {"libzuvi_module_nullmodule.so", "."},
      {"./libzuvi_module_nullmodule.so", ""},
  };
  for (const auto& [file, directory] : attempts) {
    SCOPED_TRACE(file + " in '" + directory + "'");
    net::Module loader(file, directory);
    EXPECT_EQ(loadFailure(loader), "Unable to load '" + file + "'");
  }
  ASSERT_EQ(::chdir(previous), 0);
}

TEST(NetModuleLoader, LibraryStaysWhileObjectsItMadeLive) {
  Common::SmartPtr<net::IReactor> reactor;
  Common::SmartPtr<net::IChannelFactory> factory;
  std::string path;
  {
    net::Module loader;
    loader.load();
    path = loader.getDirectory() + "/" + loader.getFileName();
    reactor = loader->createReactor(0, 0, 20);
    factory = loader->createChannelFactory(net::SocketOptions());
    reactor->start();
  }
  EXPECT_TRUE(resident(path));

  // The objects still run code of the library.
  Common::SmartPtr<Refuser> refuser(new Refuser());
  Common::SmartPtr<net::IChannelServer> server =
      factory->listen(reactor, "tcp://127.0.0.1:0", refuser, nullptr);
  EXPECT_EQ(std::string(server->getURI()).rfind("tcp://127.0.0.1:", 0), 0u);
  server->close();
  reactor->stop();
  reactor = nullptr;
  factory = nullptr;
  EXPECT_TRUE(resident(path));
}

}  // namespace
