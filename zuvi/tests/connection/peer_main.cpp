// The test peer: a core in a process of its own that listens on a loopback
// port chosen by the system, serves a Calculator and a Payload, prints its
// listen URI on a line of its own and runs until told "quit" on its input
// (or until the input ends), then shuts down gracefully.
//
//   zuvi_connection_peer [dispatcher threads, default 4] [SETTING=VALUE...]
//
// Settings of its core beside its defaults: "budget" (PeerMemoryBudget, in
// MiB), "invocation" (InvocationTimeout, ms), "connect" (ConnectTimeout,
// ms).
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "calculatorimpl.h"
#include "common/smartptr.h"
#include "payloadimpl.h"
#include "peerresolver.h"
#include "testing/logsetup.h"
#include "zuvi/config.h"
#include "zuvi/connectionservice.h"
#include "zuvi/core.h"
#include "zuvi/objectregistrar.h"

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  Common::SmartPtr<zuviconntest::PeerResolver> resolver(new zuviconntest::PeerResolver());
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  const int threads = argc > 1 ? std::atoi(argv[1]) : 0;
  config->setDispatcherThreads(threads > 0 ? threads : 4);
  for (int i = 2; i < argc; ++i) {
    const std::string setting = argv[i];
    const std::size_t equals = setting.find('=');
    const std::string name = setting.substr(0, equals);
    const int value = equals == std::string::npos ? 0 : std::atoi(setting.c_str() + equals + 1);
    if (name == "budget") {
      config->setPeerMemoryBudget(value);
    } else if (name == "invocation") {
      config->setInvocationTimeout(value);
    } else if (name == "connect") {
      config->setConnectTimeout(value);
    } else {
      std::cerr << "unknown setting " << setting << std::endl;
      return 2;
    }
  }
  Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(resolver.get(), config.get()));
  Common::SmartPtr<zuvicoretest::CalculatorImpl> calculator(new zuvicoretest::CalculatorImpl());
  Common::SmartPtr<zuviconntest::PayloadImpl> payload(new zuviconntest::PayloadImpl());
  core->activate(calculator.get(), __FILE__, __LINE__);
  core->activate(payload.get(), __FILE__, __LINE__);
  core->getObjectRegistrar()->registerObject("Calculator", calculator.get());
  core->getObjectRegistrar()->registerObject("Payload", payload.get());
  ZUVI::IConnectionService* service = core->startListenService("tcp://127.0.0.1:0", nullptr);
  const std::string uri = service->getLocalURI();
  resolver->setBase(uri);
  std::cout << uri << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  core->deactivate(calculator.get());
  core->deactivate(payload.get());
  core->shutdown(true);
  return 0;
}
