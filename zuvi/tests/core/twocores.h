// Two cores joined in memory: a client core and a server core that serves
// a Calculator, with a stub for it on the client side.
#ifndef ZUVI_TESTS_CORE_TWOCORES_H_
#define ZUVI_TESTS_CORE_TWOCORES_H_

#include <gtest/gtest.h>

#include "calculatorimpl.h"
#include "core/coreimpl.h"
#include "memorynetwork.h"
#include "testing/eventually.h"
#include "testing/processprobes.h"
#include "zuvicoretest/calculator.h"

namespace zuvicoretest {

using kobtest::awaitThreadsNamed;
using kobtest::threadsNamed;

// The reference count of `object` once it drops to `count` (references that
// threads leaving on their own let go of), or after the test kit's patience.
template <class T>
long awaitRefCount(const Common::SmartPtr<T>& object, long count) {
  return kobtest::awaitValue([&] { return object->RefCount(); },
                             [&](long n) { return n <= count; });
}

class TwoCores : public ::testing::Test {
 protected:
  // Server and client dispatcher threads and the client's time-out (by
  // default a minute, which no call of a case that does not test time-outs
  // comes near even on a loaded sanitized run).
  void start(int serverThreads = 3, int clientTimeout = 60000, bool methodIds = true) {
    client = makeCore(testConfig(3, clientTimeout).get());
    server = makeCore(testConfig(serverThreads).get());
    auto ends = MemoryConnection::join(client.get(), server.get(), methodIds);
    clientEnd = ends.first;
    serverEnd = ends.second;
    served = new CalculatorImpl();
    server->activate(served.get(), __FILE__, __LINE__);
    calculator = stubFor(served->getId());
  }

  void SetUp() override { start(); }

  void TearDown() override {
    if (clientEnd) clientEnd->close();
    if (serverEnd) serverEnd->close();
    calculator = nullptr;
    if (server) server->shutdown(false);
    if (client) client->shutdown(false);
    served = nullptr;
  }

  // A stub for object `id` of the server, over the client's end.
  Common::SmartPtr<ICalculator> stubFor(int id) {
    Common::SmartPtr<ZUVI::IRemoteObject> remote(client->createRemoteObject(clientEnd.get(), id));
    return CalculatorStub::create(remote.get());
  }

  Common::SmartPtr<ZUVI::Core> client;
  Common::SmartPtr<ZUVI::Core> server;
  Common::SmartPtr<MemoryConnection> clientEnd;
  Common::SmartPtr<MemoryConnection> serverEnd;
  Common::SmartPtr<CalculatorImpl> served;
  Common::SmartPtr<ICalculator> calculator;
};

}  // namespace zuvicoretest

#endif  // ZUVI_TESTS_CORE_TWOCORES_H_
