// A serving core over real connections under what its application and its
// callers do at the same time: a name registered anew while it is looked
// up, locally and by other processes' calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "servingcore.h"
#include "zuvi/internals/objectstore.h"

namespace zuviconntest {
namespace {

TEST(ServingCore, ANameRegisteredAnewWhileItIsLookedUpLocallyAndOverTCP) {
  ServingCore server;
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  ZUVI::IObjectRegistrar* registrar = server.core->getObjectRegistrar();
  auto* local = dynamic_cast<internals::IObjectStore*>(registrar);
  ASSERT_NE(local, nullptr);
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      client->uri2object((server.uri + "?-1").c_str(), nullptr));
  Common::SmartPtr<internals::IObjectStore> overTCP(
      internals::ObjectStoreStub::create(remote.get()));

  // Every object under the name has id 9; the store holds the only
  // reference, so each registration frees the object before it.
  auto registerAnew = [registrar] {
    Common::SmartPtr<zuvicoretest::CalculatorImpl> object(new zuvicoretest::CalculatorImpl());
    object->activate(9, nullptr);
    registrar->registerObject("renewed", object.get());
  };
  registerAnew();

  std::atomic<bool> running{true};
  std::atomic<int> wrong{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    internals::IObjectStore* store = i % 2 == 0 ? local : overTCP.get();
    readers.emplace_back([&, store] {
      while (running) {
        if (store->getObjectId(L"renewed") != 9) ++wrong;
        ++lookups;
      }
    });
  }
  for (int i = 0; i < 3000 || lookups < 200; ++i) registerAnew();
  running = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  registrar->unregisterObject("renewed");
  client->shutdown(false);
}

}  // namespace
}  // namespace zuviconntest
