// Cores for the child-process tests: short time-outs and few threads, so
// that a failing wait fails fast.
#ifndef ZUVI_TESTS_CHILDPROCESS_TESTCORE_H_
#define ZUVI_TESTS_CHILDPROCESS_TESTCORE_H_

#include <functional>

#include "common/smartptr.h"
#include "zuvi/config.h"
#include "zuvi/core.h"

namespace childtest {

inline Common::SmartPtr<ZUVI::ICore> makeCore(
    const std::function<void(ZUVI::IConfig*)>& adjust = nullptr,
    ZUVI::IResourceResolver* resolver = nullptr) {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setDispatcherThreads(4);
  config->setInvocationTimeout(5000);
  config->setSlaveRegisterTimeout(10000);
  config->setSlaveUnregisterTimeout(10000);
  if (adjust) adjust(config.get());
  return Common::SmartPtr<ZUVI::ICore>(ZUVI::ICore::createInstance(resolver, config.get()));
}

}  // namespace childtest

#endif  // ZUVI_TESTS_CHILDPROCESS_TESTCORE_H_
