// The fault server: a core with faultsnap in a process of its own that
// serves a Faulty under that name on a loopback port chosen by the system,
// prints its listen URI on a line of its own, and runs until told "quit" on
// its input (or until the input ends). Dumps go to its working directory.
//
//   faultsnap_fault_server [dispatcher threads, default 4]
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "common/smartptr.h"
#include "faultsnap/faultsnap.h"
#include "faultsnaptest/faulty.h"
#include "faulttesting.h"
#include "testing/eventually.h"
#include "testing/logsetup.h"
#include "zuvi/config.h"
#include "zuvi/connectionservice.h"
#include "zuvi/core.h"
#include "zuvi/objectregistrar.h"

namespace {

class FaultyImpl : public faultsnaptest::FaultySkeleton {
 public:
  std::int32_t fault(const std::int32_t& kind) override {
    if (kind == 0) faulttest::NullWrite();
    if (kind == 1) return faulttest::DivideByZero();
    return kind;
  }

  std::int32_t add(const std::int32_t& a, const std::int32_t& b) override { return a + b; }

  std::int32_t faultTogether(const std::int32_t& callers) override {
    ++inside_;
    kobtest::eventually([&] { return inside_.load() >= callers; });
    faulttest::NullWrite();
    return 0;
  }

 private:
  std::atomic<int> inside_{0};
};

}  // namespace

int main(int argc, char** argv) {
  IncludeMiniDump();
  kobtest::setUpTestProcess();
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  const int threads = argc > 1 ? std::atoi(argv[1]) : 0;
  config->setDispatcherThreads(threads > 0 ? threads : 4);
  Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
  Common::SmartPtr<FaultyImpl> faulty(new FaultyImpl());
  core->activate(faulty.get(), __FILE__, __LINE__);
  core->getObjectRegistrar()->registerObject("Faulty", faulty.get());
  ZUVI::IConnectionService* service = core->startListenService("tcp://127.0.0.1:0", nullptr);
  std::cout << service->getLocalURI() << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  core->deactivate(faulty.get());
  core->shutdown(true);
  return 0;
}
