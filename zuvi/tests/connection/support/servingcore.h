// A core of this process serving a Calculator on a loopback listen service,
// with the test peer's resolver, for tests that look at the listening side
// from inside.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_SERVINGCORE_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_SERVINGCORE_H_

#include <functional>
#include <string>

#include "calculatorimpl.h"
#include "common/smartptr.h"
#include "peerresolver.h"
#include "zuvi/config.h"
#include "zuvi/connectionservice.h"
#include "zuvi/core.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"
#include "zuvicoretest/calculator.h"

namespace zuviconntest {

struct ServingCore {
  // connectTimeout bounds a handshake's wait for its first message; `tweak`
  // may change further settings.
  explicit ServingCore(int connectTimeout = 5000,
                       const std::function<void(ZUVI::IConfig&)>& tweak = {}) {
    resolver = new PeerResolver();
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setDispatcherThreads(4);
    config->setConnectTimeout(connectTimeout);
    if (tweak) tweak(*config);
    core = ZUVI::ICore::createInstance(resolver.get(), config.get());
    calculator = new zuvicoretest::CalculatorImpl();
    core->activate(calculator.get(), __FILE__, __LINE__);
    core->getObjectRegistrar()->registerObject("Calculator", calculator.get());
    service = core->startListenService("tcp://127.0.0.1:0", nullptr);
    uri = service->getLocalURI();
    resolver->setBase(uri);
  }
  ~ServingCore() {
    resolver->release();
    if (core) shutdown();
  }
  void shutdown() {
    core->deactivate(calculator.get());
    core->shutdown(false);
    core = nullptr;
  }

  // A client core's stub for the served Calculator.
  Common::SmartPtr<zuvicoretest::ICalculator> stubFrom(ZUVI::ICore* client) {
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        client->uri2object((uri + "?" + std::to_string(calculator->getId())).c_str(), nullptr));
    return zuvicoretest::CalculatorStub::create(remote.get());
  }

  Common::SmartPtr<PeerResolver> resolver;
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<zuvicoretest::CalculatorImpl> calculator;
  ZUVI::IConnectionService* service = nullptr;  // the core keeps it
  std::string uri;
};

// A client core with the given invocation time-out.
inline Common::SmartPtr<ZUVI::ICore> clientCore(int invocationTimeout = 5000) {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setInvocationTimeout(invocationTimeout);
  return Common::SmartPtr<ZUVI::ICore>(ZUVI::ICore::createInstance(nullptr, config.get()));
}

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_SERVINGCORE_H_
