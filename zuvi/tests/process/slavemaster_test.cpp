// The master and slave interfaces: method tables, dispatch by id, and both
// stubs over loopback between two cores in the binary and the JSON
// encoding: version tags, the "slave" reference that becomes a stub of
// the registering connection, and a master's user exception.
#include "zuvi/internals/slavemaster.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "recordingcursors.h"
#include "testcore.h"
#include "testmaster.h"
#include "zuvi/connectionservice.h"
#include "zuvi/remoteobject.h"

namespace childtest {
namespace {

// The exact texts getVersion is expected to return for the slave and the master interface; the
// table test and the wire test both compare against them.
const wchar_t kSlaveTag[] = L"bf32435467829789d1752ca354bab6815f201f74";
const wchar_t kMasterTag[] = L"029dc229f73131ecc851176cd2aa0d1334454e23";

// A slave skeleton whose terminate only counts calls and wakes waiters, so that a test can tell
// whether, and how often, terminate reached this particular object, even when it runs on another
// thread.
class CountingSlave : public SlaveMaster::SlaveSkeleton {
 public:
  // Runs on whatever thread delivers the call; the lock and notify_all let waitForTermination on
  // the test thread see the new count.
  void terminate() override {
    std::lock_guard<std::mutex> guard(mutex);
    ++terminations;
    changed.notify_all();
  }
  // True once terminate has run at least once, false after timeoutMs; the predicate form also
  // covers a terminate that came before the wait began.
  bool waitForTermination(int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return terminations > 0; });
  }
  int count() {
    std::lock_guard<std::mutex> guard(mutex);
    return terminations;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int terminations = 0;
};

TEST(SlaveMasterTables, NamesTagsMethodIdsAndFields) {
  Common::SmartPtr<TestMaster> master(new TestMaster);
  Common::SmartPtr<CountingSlave> slave(new CountingSlave);
  EXPECT_STREQ(master->getInterfaceName(), "Master");
  EXPECT_STREQ(slave->getInterfaceName(), "Slave");
  EXPECT_EQ(master->getVersion(), kMasterTag);
  EXPECT_EQ(slave->getVersion(), kSlaveTag);

  struct Case {
    ZUVI::ISkeletonObject* object;
    const char* name;
    int id;
  };
  // Ids follow table order: heartbeat 0 and getVersion 1 on both interfaces, then registerSlave 2
  // and unregisterSlave 3 on the master, and terminate 2 on the slave.
  const Case cases[] = {
      {master.get(), "heartbeat", 0},     {master.get(), "getVersion", 1},
      {master.get(), "registerSlave", 2}, {master.get(), "unregisterSlave", 3},
      {slave.get(), "heartbeat", 0},      {slave.get(), "getVersion", 1},
      {slave.get(), "terminate", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.object->getMethodId(c.name), c.id) << c.name;
  // Lookup is exact and case-sensitive: a prefix, a changed case, the empty name and a trailing
  // space are each refused on both objects with runtime_error "method name not found"; a normal
  // return fails the case.
  for (const char* unknown : {"register", "Terminate", "", "registerSlave "}) {
    for (ZUVI::ISkeletonObject* object : {static_cast<ZUVI::ISkeletonObject*>(master.get()),
                                          static_cast<ZUVI::ISkeletonObject*>(slave.get())}) {
      try {
        object->getMethodId(unknown);
        ADD_FAILURE() << unknown;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "method name not found");
      }
    }
  }

  using T = SlaveMaster::MasterTables;
  // Field-name tables end with an empty name: registerSlave lists "slave" and "slaveId" and then
  // "", while terminate's arguments and registerSlave's result hold only that "" entry.
  EXPECT_EQ(std::vector<std::string>(T::registerSlave_arguments, T::registerSlave_arguments + 3),
            (std::vector<std::string>{"slave", "slaveId", ""}));
  EXPECT_STREQ(T::unregisterSlave_arguments[0], "slaveId");
  EXPECT_STREQ(T::registerSlave_result[0], "");
  EXPECT_STREQ(T::getVersion_result[0], "returnValue");
  EXPECT_STREQ(SlaveMaster::SlaveTables::terminate_arguments[0], "");
}

// terminate is served only through notify, the one-way path, and the master serves nothing that
// way: invoke of 2 on the slave runs nothing, invoke of 3, 7 or -1 throws, and notify on the
// master calls nothing for any id.
TEST(SlaveMasterTables, TerminateIsOneWayOnlyAndTheMasterHasNone) {
  Common::SmartPtr<TestMaster> master(new TestMaster);
  Common::SmartPtr<CountingSlave> slave(new CountingSlave);
  zuvitest::RecordingInserter out;
  for (int id : {2, 3, 7, -1}) {
    // An extractor holding no entries, so none of these calls has anything to read.
    zuvitest::RecordingExtractor none(std::vector<zuvitest::Entry>{});
    // terminate (2) invoked runs nothing; ids outside the table are refused
    // for the dispatcher to answer "method does not exist".
    if (id == 2) {
      slave->invoke(id, none, out);
    } else {
      EXPECT_THROW(slave->invoke(id, none, out), std::runtime_error) << id;
    }
    // Includes ids 2 and 3, registerSlave and unregisterSlave, which must not run when notified;
    // calls() staying empty checks it.
    master->notify(id, none);
  }
  EXPECT_EQ(slave->count(), 0);
  EXPECT_TRUE(master->calls().empty());
  // No invoke wrote a reply, not even the one that was accepted.
  EXPECT_TRUE(out.entries().empty());

  // The reads notify of terminate is expected to make: a push whose field names are terminate's
  // argument table, then the matching pop; finished() checks that both were consumed.
  zuvitest::RecordingExtractor empty(std::vector<zuvitest::Entry>{
      {"push", -1, "", ZUVI::FieldNames(SlaveMaster::SlaveTables::terminate_arguments)},
      {"pop", -1, "", {}}});
  // Only here, through notify with id 2, does terminate run, and it runs exactly once.
  slave->notify(2, empty);
  EXPECT_EQ(slave->count(), 1);
  EXPECT_TRUE(empty.finished());
}

// A server core serving a TestMaster and a CountingSlave, and a client core
// speaking the encoding under test.
class SlaveMasterWire : public ::testing::TestWithParam<std::string> {
 protected:
  // The client allows only the encoding under test, so every call in the test travels in it; the
  // server core keeps its standard configuration.
  void SetUp() override {
    server = makeCore();
    client = makeCore([&](ZUVI::IConfig* c) {
      c->setBinaryAllowed(GetParam() == "binary");
      c->setJSONAllowed(GetParam() == "json");
    });
    // The local URI carries the port the listener got; remote appends "?id" to it to reach an
    // object activated on the server.
    uri = server->startListenService("tcp://127.0.0.1", nullptr)->getLocalURI();
    server->activate(master.get(), __FILE__, __LINE__);
    server->activate(servedSlave.get(), __FILE__, __LINE__);
    // clientSlave lives on the client core, so when it is passed to registerSlave the master
    // receives it as a reference back to the client.
    client->activate(clientSlave.get(), __FILE__, __LINE__);
    // The master stub goes through the client core, so each of its calls crosses the loopback
    // connection.
    masterStub = SlaveMaster::MasterStub::create(remote(master->getId()).get());
  }
  // The stub is released first, while the client core that made it still runs; then the objects
  // are deactivated and both cores shut down.
  void TearDown() override {
    masterStub = nullptr;
    client->deactivate(clientSlave.get());
    server->deactivate(master.get());
    server->deactivate(servedSlave.get());
    client->shutdown(false);
    server->shutdown(false);
  }

  Common::SmartPtr<ZUVI::IRemoteObject> remote(int id) {
    return Common::SmartPtr<ZUVI::IRemoteObject>(
        client->uri2object((uri + "?" + std::to_string(id)).c_str(), nullptr));
  }

  Common::SmartPtr<ZUVI::ICore> server;
  Common::SmartPtr<ZUVI::ICore> client;
  std::string uri;
  Common::SmartPtr<TestMaster> master{new TestMaster};
  Common::SmartPtr<CountingSlave> servedSlave{new CountingSlave};
  Common::SmartPtr<CountingSlave> clientSlave{new CountingSlave};
  Common::SmartPtr<SlaveMaster::IMaster> masterStub;
};

// getVersion returns each interface's tag over the wire, one heartbeat raises the master's count
// to exactly 1, and the slave's terminate reaches the served slave.
TEST_P(SlaveMasterWire, BothStubsAnswerWithTheirTags) {
  Common::SmartPtr<SlaveMaster::ISlave> slaveStub(
      SlaveMaster::SlaveStub::create(remote(servedSlave->getId()).get()));
  EXPECT_EQ(masterStub->getVersion(), kMasterTag);
  EXPECT_EQ(slaveStub->getVersion(), kSlaveTag);
  masterStub->heartbeat();
  slaveStub->heartbeat();
  EXPECT_EQ(master->heartbeatCount(), 1);
  slaveStub->terminate();
  // terminate goes one way, so the stub can return before the slave has run it; the wait of up to
  // 5 seconds covers that gap.
  EXPECT_TRUE(servedSlave->waitForTermination(5000));
}

// A null slave arrives as null and is recorded with " (null)"; a real client-side slave arrives as
// a SlaveStub carrying the client slave's id.
TEST_P(SlaveMasterWire, TheSlaveArrivesAsAStubOfTheRegisteringConnection) {
  masterStub->registerSlave(nullptr, L"none");
  EXPECT_EQ(master->calls().back(), "registerSlave none (null)");
  EXPECT_FALSE(master->lastSlave());

  masterStub->registerSlave(clientSlave.get(), L"proc-1");
  EXPECT_EQ(master->calls().back(), "registerSlave proc-1");
  Common::SmartPtr<SlaveMaster::ISlave> slave = master->lastSlave();
  auto* stub = dynamic_cast<SlaveMaster::SlaveStub*>(slave.get());
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->getId(), clientSlave->getId());
  // lastConnection is the connection taken from registerSlave's invocation context, so equality
  // shows the stub calls back over the very connection the registration came in on.
  EXPECT_EQ(stub->remote->getConnection(), master->lastConnection().get());

  // Called by the master, terminate reaches the client's slave.
  slave->terminate();
  EXPECT_TRUE(clientSlave->waitForTermination(5000));
  // Only the client's slave got the call; the server's own slave, a different object with its own
  // id, got nothing.
  EXPECT_EQ(servedSlave->count(), 0);

  masterStub->unregisterSlave(L"proc-1");
  EXPECT_EQ(master->calls().back(), "unregisterSlave proc-1");
}

// A UserException thrown by the master's registerSlave (kRefuse gives code 42 and "refused")
// crosses the wire in either encoding and is rethrown in the caller with the same code and
// message.
TEST_P(SlaveMasterWire, AMastersUserExceptionReachesTheCallerWithItsCode) {
  master->setAnswer(TestMaster::Answer::kRefuse);
  try {
    masterStub->registerSlave(clientSlave.get(), L"proc-2");
    FAIL() << "no exception";
  } catch (const ZUVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 42);
    EXPECT_STREQ(e.what(), "refused");
  }
}

// The parameter text names each instance, as in
// SlaveMasterWire.BothStubsAnswerWithTheirTags/binary, and in SetUp it chooses the client's
// encoding.
INSTANTIATE_TEST_SUITE_P(Encodings, SlaveMasterWire, ::testing::Values("binary", "json"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace childtest
