// A served method that faults: the caller is answered with the fault's
// description (a -2 error reply, seen as ZUVI::RemoteException), every fault
// leaves a dump, and the server serves on; faults on several dispatcher
// threads at once are all answered, with one dump written at a time.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/smartptr.h"
#include "faultsnaptest/faulty.h"
#include "faulttesting.h"
#include "testing/peerprocess.h"
#include "zeltotools/zeltoexception.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"
#include "zuvi/internals/objectstore.h"
#include "zuvi/remoteobject.h"

namespace {

using faulttest::Entries;
using faulttest::readFile;

std::wstring Description(unsigned code) {
  const std::string text = ZeltoCommon::GetExceptionDescription(code);
  return std::wstring(text.begin(), text.end());
}

class FaultServer : public ::testing::Test, protected faulttest::FaultScene {
 protected:
  static constexpr int kDispatcherThreads = 8;

  void SetUp() override {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    core = ZUVI::ICore::createInstance(nullptr, config.get());
    Common::SmartPtr<ZUVI::IRemoteObject> storeObject(
        core->uri2object((server.uri() + "?-1").c_str(), nullptr));
    Common::SmartPtr<internals::IObjectStore> store(
        internals::ObjectStoreStub::create(storeObject.get()));
    const int id = store->getObjectId(L"Faulty");
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((server.uri() + "?" + std::to_string(id)).c_str(), nullptr));
    faulty = faultsnaptest::FaultyStub::create(remote.get());
  }

  void TearDown() override {
    faulty = nullptr;
    core->shutdown(false);
  }

  // The message the call was answered with; "" when it did not fail so.
  static std::wstring failureOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const ZUVI::RemoteNullPointerException&) {
      return L"(-1: no such object or method)";
    } catch (const ZUVI::RemoteException& e) {
      return e.whatW();
    }
    return L"";
  }

  std::vector<std::string> dumps() const { return Entries(dir.file("ErrorReports")); }

  kobtest::PeerProcess server{FAULTSNAP_FAULT_SERVER, kDispatcherThreads};
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<faultsnaptest::IFaulty> faulty;
};

TEST_F(FaultServer, AFaultIsAnsweredWithItsDescriptionAndTheServerServesOn) {
  EXPECT_EQ(failureOf([&] { faulty->fault(0); }), Description(0xC0000005));
  EXPECT_EQ(faulty->add(2, 3), 5);
  EXPECT_EQ(failureOf([&] { faulty->fault(1); }), Description(0xC0000094));
  EXPECT_EQ(faulty->add(20, 22), 42);
  EXPECT_EQ(failureOf([&] { faulty->fault(0); }), Description(0xC0000005));
  EXPECT_EQ(faulty->fault(7), 7);

  const auto names = dumps();
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    const std::string dump = readFile(dir.file("ErrorReports/" + name));
    EXPECT_EQ(dump.rfind("FAULTSNAP DUMP 1\nkind: small\napplication: KOBService\n", 0), 0u);
    EXPECT_NE(dump.find("\nthread: "), std::string::npos);
    EXPECT_NE(dump.find(" ZUVI.Disp."), std::string::npos) << "faulted on a dispatcher thread";
  }
}

TEST_F(FaultServer, FaultsOnSeveralDispatcherThreadsAtOnceAreAllAnswered) {
  std::vector<std::wstring> answers(kDispatcherThreads);
  std::vector<std::thread> callers;
  for (int i = 0; i < kDispatcherThreads; ++i) {
    callers.emplace_back(
        [&, i] { answers[i] = failureOf([&] { faulty->faultTogether(kDispatcherThreads); }); });
  }
  for (std::thread& caller : callers) caller.join();
  for (const std::wstring& answer : answers) EXPECT_EQ(answer, Description(0xC0000005));
  EXPECT_EQ(faulty->add(1, 1), 2);

  // A fault while another thread writes its dump gets none; each dump that
  // was written is whole.
  const auto names = dumps();
  EXPECT_GE(names.size(), 1u);
  EXPECT_LE(names.size(), static_cast<std::size_t>(kDispatcherThreads));
  for (const std::string& name : names) {
    const std::string dump = readFile(dir.file("ErrorReports/" + name));
    EXPECT_TRUE(dump.size() > 12 && dump.compare(dump.size() - 12, 12, "end of dump\n") == 0)
        << name;
  }
}

}  // namespace
