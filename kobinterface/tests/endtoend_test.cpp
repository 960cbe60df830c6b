// The wire contract end to end, in the binary and in the JSON encoding: a
// client core calls the test implementations of the three served interfaces
// over loopback TCP, looking the root object up by its registered name, and
// receives the service's callbacks on its own notification callback object.
// Also: user exceptions arrive untouched, forged arguments fail with the
// encoding's errors while the service goes on serving, and the largest
// answer of each read method arrives whole.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/smartptr.h"
#include "handshaketexts.h"
#include "loopbackservice.h"
#include "samples.h"
#include "testing/rawsocket.h"
#include "zuvi/completionhandler.h"
#include "zuvi/config.h"
#include "zuvi/connection.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"
#include "zuvi/remoterequest.h"

namespace kobtest {
namespace {

// A client core that speaks only the encoding under test and serves its
// callback object.
class KobEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds a client core that allows only the parameter's encoding, then activates the callback
  // object on it so the service can call the client back.
  KobEndToEnd() {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    // Several dispatcher threads let the three calls held in the time-out test block at the same
    // time while the core still runs.
    config->setDispatcherThreads(4);
    config->setBinaryAllowed(GetParam() == "binary");
    config->setJSONAllowed(GetParam() == "json");
    client = ZUVI::ICore::createInstance(nullptr, config.get());
    callback = new ClientCallback();
    client->activate(callback.get(), nullptr, 0);
  }
  ~KobEndToEnd() override {
    // Held calls are released first, so no dispatcher thread is still blocked inside the callback
    // when it is deactivated and the core shuts down.
    callback->release();
    client->deactivate(callback.get());
    client->shutdown(false);
  }

  // The root object, looked up by its name in the service's object store.
  Common::SmartPtr<kob::IKOB> root() {
    // The register is reached through the service's URI; the root is then found by its registered
    // name instead of by object id.
    Common::SmartPtr<ZUVI::IObjectRegister> registry(
        client->getRemoteObjectRegister(service.uri.c_str(), nullptr));
    Common::SmartPtr<ZUVI::IRemoteObject> remote(registry->lookupRemoteObject("KOBService"));
    // Wraps the untyped remote object in the typed root stub.
    return Common::SmartPtr<kob::IKOB>(kob::KOBStub::create(remote.get()));
  }
  Common::SmartPtr<kob::IApplicationDB> database() {
    // Each call performs a fresh root lookup and database connect.
    return Common::SmartPtr<kob::IApplicationDB>(root()->ConnectToApplicationDatabase(L"Sales"));
  }
  // The service's stub on the client's callback, from a CreateCategory.
  Common::SmartPtr<kob::INotificationCallback> serviceSideCallback() {
    // The category is dropped when this returns; only the stub of the client's callback that the
    // service's database recorded is handed back.
    Common::SmartPtr<kob::ICategoryVC> category(
        database()->CreateCategory(L"Sales", {}, callback.get()));
    return service.database->received;
  }

  // Declared first, so it is destroyed last, after the client core and the callback have gone.
  Service service;
  Common::SmartPtr<ZUVI::ICore> client;
  Common::SmartPtr<ClientCallback> callback;
};

// The encoding under test ("binary" or "json").
using KobLargestMessages = ::testing::TestWithParam<std::string>;

// Walks root, database and category in turn, checking that arguments reach the test implementation
// and results come back intact.
TEST_P(KobEndToEnd, CallsReachEachServedInterfaceWithTheirArgumentsAndResults) {
  Common::SmartPtr<kob::IKOB> kobRoot = root();
  ASSERT_TRUE(kobRoot);
  // The stub names the same object id as the service's own root object.
  EXPECT_EQ(kobRoot->getId(), service.root->getId());
  EXPECT_EQ(kobRoot->getVersion(), L"be90ab014389f1d3c051779d0ba578a057cf3211");
  kobRoot->heartbeat();

  // A non-ASCII wide string must reach the implementation unchanged.
  Common::SmartPtr<kob::IApplicationDB> db(kobRoot->ConnectToApplicationDatabase(L"Sales \u00e9"));
  ASSERT_TRUE(db);
  EXPECT_EQ(service.root->lastText, L"Sales \u00e9");
  EXPECT_EQ(db->getId(), service.database->getId());
  EXPECT_EQ(db->getVersion(), L"64b05cf07bcc254a61ca91e7871e41cb0db4911b");
  EXPECT_TRUE(db->Authenticate(sampleToken()));
  EXPECT_EQ(storedText(service.database->lastToken), storedText(sampleToken()));
  EXPECT_EQ(db->GetValue(L"k\u20ac"), L"value of k\u20ac");
  EXPECT_TRUE(db->SetValue(L"a", L"b"));
  EXPECT_EQ(service.database->lastText, L"a=b");
  EXPECT_EQ(db->NextUniqueInteger(L"n"), 41);
  EXPECT_EQ(db->GetBranchById(9).name, L"branch 9");
  const kob::BranchInfo created =
      db->CreateBranch(L"feature", sampleBranchRev(1, 40), sampleCommitInfo(), 2);
  kob::BranchInfo expected;
  expected.name = L"feature";
  expected.parentRev = sampleBranchRev(1, 40);
  expected.info = sampleCommitInfo();
  expected.authId = 2;
  EXPECT_EQ(storedText(created), storedText(expected));
  // One populated and one default branch, so default fields must also survive the trip.
  service.database->branches = {sampleBranchInfo(), kob::BranchInfo()};
  const std::vector<kob::BranchInfo> branches = db->EnumerateBranches(true);
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(storedText(branches[0]), storedText(sampleBranchInfo()));
  EXPECT_EQ(storedText(branches[1]), storedText(kob::BranchInfo()));
  EXPECT_EQ(db->CreateAuthorizationProfile(sampleAuthorizationProfile()), 3);

  // Order matters: the service must see identifier 2 before identifier 0.
  const std::vector<kob::Identifier> identifiers = {sampleIdentifier(2), sampleIdentifier(0)};
  Common::SmartPtr<kob::ICategoryVC> category(
      db->ConnectToCategory(L"Sales", identifiers, callback.get()));
  ASSERT_TRUE(category);
  EXPECT_EQ(category->getId(), service.category->getId());
  ASSERT_EQ(service.database->lastIdentifiers.size(), 2u);
  EXPECT_EQ(storedText(service.database->lastIdentifiers[0]), storedText(identifiers[0]));
  EXPECT_EQ(storedText(service.database->lastIdentifiers[1]), storedText(identifiers[1]));
  EXPECT_EQ(category->getVersion(), L"1e8f49e0ad75082ed8b0d3108ebd32cc122a1922");
  EXPECT_EQ(category->PrepareCommitChangeSet(sampleBranchRev(1, 2), sampleBranchRev(0, 0),
                                             sampleCommitInfo()),
            L"commit-1");
  EXPECT_TRUE(category->PushNextChanges(L"commit-1", sampleChangeSet()));
  EXPECT_EQ(storedText(service.category->lastChangeSet), storedText(sampleChangeSet()));
  EXPECT_TRUE(category->FinalizeCommit(L"commit-1", callback.get()));
  EXPECT_EQ(service.category->lastText, L"commit-1");
  EXPECT_EQ(storedText(category->PullNextChanges(L"pull-1")), storedText(kob::ChangeSet()));
  EXPECT_EQ(storedText(category->GetValueLog(sampleIdentifier(1), {1, 2}, kob::BranchRange())),
            storedText(kob::IdentifierValues()));
  // The category's call log shows each method reached exactly once, in call order.
  EXPECT_EQ(service.category->calls,
            (std::vector<std::string>{"PrepareCommitChangeSet", "PushNextChanges", "FinalizeCommit",
                                      "PullNextChanges", "GetValueLog"}));

  // The client's callback arrived as a stub on the calling connection that
  // names the client's object by its id.
  ASSERT_TRUE(service.database->received);
  // The service's stub names the client's object by its id.
  EXPECT_EQ(service.database->received->getId(), callback->getId());
  ASSERT_TRUE(service.category->received);
  // Two stubs that arrived on different calls compare equal through equals, since they name the
  // same client object.
  EXPECT_TRUE(service.category->received->equals(service.database->received.get()));

  // The connection speaks the encoding under test.
  auto* stub = dynamic_cast<kob::ApplicationDBStub*>(db.get());
  ASSERT_NE(stub, nullptr);
  const std::string description = stub->remote->getConnection()->getDescription();
  // rfind with position 0 is a prefix test: the description must start with "{Active, binary, " or
  // "{Active, json, ".
  EXPECT_EQ(description.rfind("{Active, " + GetParam() + ", ", 0), 0u) << description;
}

TEST_P(KobEndToEnd, NoObjectTravelsAsZeroBothWays) {
  Common::SmartPtr<kob::IApplicationDB> db = database();
  // A null callback arrives at the service as a null stub, not as an object with id zero.
  Common::SmartPtr<kob::ICategoryVC> category(db->CreateCategory(L"Sales", {}, nullptr));
  ASSERT_TRUE(category);
  EXPECT_EQ(service.database->received, nullptr);
  EXPECT_TRUE(category->FinalizeCommit(L"commit-1", nullptr));
  EXPECT_EQ(service.category->received, nullptr);

  service.database->category = nullptr;
  // A null result from the service comes back to the client as a null pointer.
  EXPECT_EQ(db->ConnectToCategory(L"Sales", {}, callback.get()), nullptr);
  service.root->database = nullptr;
  EXPECT_EQ(root()->ConnectToApplicationDatabase(L"none"), nullptr);
}

TEST_P(KobEndToEnd, UserExceptionsReachTheClientWithCodeAndWideMessageUntouched) {
  const std::wstring message = L"branch \u00e9 exists \u20ac \U0001F600";
  // The hook runs before the named method, so these throws replace its normal behaviour.
  service.database->before = [&](const std::string& method) {
    // The message includes a character outside the Basic Multilingual Plane, which must survive
    // the wide-string round trip.
    if (method == "DeleteBranch") throw ZUVI::UserException(2010, message.c_str(), false);
    // A plain std::exception arrives as RemoteException carrying only its what() text.
    if (method == "DeleteDatabase") throw std::runtime_error("broken");
  };
  Common::SmartPtr<kob::IApplicationDB> db = database();
  try {
    db->DeleteBranch(L"feature");
    ADD_FAILURE() << "no exception";
  } catch (const ZUVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 2010);
    EXPECT_EQ(std::wstring(e.whatW()), message);
  }
  try {
    db->DeleteDatabase();
    ADD_FAILURE() << "no exception";
  } catch (const ZUVI::RemoteException& e) {
    EXPECT_STREQ(e.what(), "broken");
  }
  // The connection still serves normal calls after both exceptions.
  EXPECT_EQ(db->GetBranchById(4).id, 4);
}

TEST_P(KobEndToEnd, TheServiceCallsTheClientsCallbackBack) {
  Common::SmartPtr<kob::INotificationCallback> toClient = serviceSideCallback();
  ASSERT_TRUE(toClient);
  EXPECT_EQ(toClient->getVersion(), L"client-1.0");
  toClient->heartbeat();
  // heartbeat is a two-way call, so the count is already 1 when it returns.
  EXPECT_EQ(callback->heartbeats(), 1);
  toClient->CommitResult(L"commit-1", sampleCommitResult());
  toClient->NewRevisionNotification(L"Sales", L"main", sampleRevision());
  // One-way calls run on any free dispatcher thread of the client, so in
  // either order.
  std::vector<std::wstring> arrived = callback->awaitNotifications(2);
  // Sorting removes the arrival order; L"Sales/main" sorts before L"commit-1" because 'S' comes
  // before 'c'.
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, (std::vector<std::wstring>{L"Sales/main", L"commit-1"}));
  EXPECT_EQ(callback->lastCommitResult(), storedText(sampleCommitResult()));
  EXPECT_EQ(callback->lastRevision(), storedText(sampleRevision()));
}

// One-way notifications return while the client is still busy with them;
// getVersion gives up after the service's invocation time-out.
TEST_P(KobEndToEnd, NotificationsNeverWaitAndGetVersionWaitsAtMostTheTimeOut) {
  Common::SmartPtr<kob::INotificationCallback> toClient = serviceSideCallback();
  ASSERT_TRUE(toClient);
  // From here the callback blocks every incoming call until release().
  callback->hold();
  // Run on another thread so the test thread is not stuck if a notification did wait for the
  // client.
  auto notified = std::async(std::launch::async, [&] {
    toClient->CommitResult(L"commit-1", sampleCommitResult());
    toClient->NewRevisionNotification(L"Sales", L"main", sampleRevision());
  });
  // Finishing within kPatience while the client holds both calls shows the notifications did not
  // wait for their handling.
  EXPECT_EQ(notified.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(callback->awaitHeld(2));
  notified.get();
  try {
    // getVersion is two-way and is held too, so it must end with the service's time-out.
    toClient->getVersion();
    ADD_FAILURE() << "no time-out";
  } catch (const ZUVI::TimeOutException& e) {
    EXPECT_STREQ(e.what(), "invocation request timed out");
  }
  // The client was still holding all three calls when the service gave up.
  EXPECT_TRUE(callback->awaitHeld(3));
  // Releasing lets the two held notifications finish, and after that the stub works normally
  // again.
  callback->release();
  EXPECT_EQ(callback->awaitNotifications(2).size(), 2u);
  EXPECT_EQ(toClient->getVersion(), L"client-1.0");
}

// A request on `remote` whose arguments `write` forges; the outcome.
std::string forgedCall(ZUVI::IRemoteObject* remote, const ZUVI::MethodInfo& method,
                       ZUVI::FieldNames names,
                       const std::function<void(ZUVI::IPacketInserter&)>& write) {
  // Results are ignored; only whether execute throws matters.
  struct ReadNothing : ZUVI::ICompletionHandler {
    void onResult(ZUVI::IPacketExtractor&) override {}
  } handler;
  // Building the request directly bypasses the stub's typed argument writing, so any bytes or JSON
  // can be sent.
  Common::SmartPtr<ZUVI::IRemoteRequest> request(remote->createRequest(method, &handler, 0));
  ZUVI::IPacketInserter& inserter = request->getInserter();
  inserter.pushFieldNames(names);
  write(inserter);
  inserter.popFieldNames();
  try {
    // A service-side rejection arrives here as RemoteException; the returned text prefixes its
    // message with "remote ".
    request->execute();
  } catch (const ZUVI::RemoteException& e) {
    return std::string("remote ") + e.what();
  }
  return "no error";
}

// A token whose roles are a text: a member of the wrong kind in JSON.
struct ForgedToken final : ZUVI::IRecord {
  // Only stored, never read back, so load does nothing.
  void load(ZUVI::IPacketExtractor&) override {}
  void store(ZUVI::IPacketInserter& i) const override {
    i.pushFieldNames(fieldNames());
    i.insertWString(0, L"ann");
    // The roles field is written as text under the token's own field names.
    i.insertWString(1, L"1,7");
    i.popFieldNames();
  }
  ZUVI::FieldNames fieldNames() const override {
    return kob::UserAuthenticationToken::fieldNameTable;
  }
};

struct ForgedCase {
  const char* name;
  // Held by reference to the static method table entry.
  const ZUVI::MethodInfo& method;
  ZUVI::FieldNames arguments;
  std::function<void(ZUVI::IPacketInserter&)> write;
  std::string outcome;
};

// Each binary case ends with the service reading past the end of the packet.
std::vector<ForgedCase> encodingCases(const std::string& encoding) {
  using T = kob::ApplicationDBTables;
  if (encoding == "binary") {
    return {
        {"token cut after its user", T::Authenticate, T::Authenticate_arguments,
         [](ZUVI::IPacketInserter& i) { i.insertWString(0, L"ann"); },
         "remote packet buffer exhausted"},
        {"identifier count beyond the packet", T::CreateCategory, T::CreateCategory_arguments,
         [](ZUVI::IPacketInserter& i) {
           i.insertWString(0, L"Sales");
           // The sequence claims 2^40 identifiers, and none follow.
           i.beginRecordSequence(1, std::size_t{1} << 40);
         },
         "remote packet buffer exhausted"},
        {"text length beyond the packet", T::GetValue, T::GetValue_arguments,
         [](ZUVI::IPacketInserter& i) { i.beginRecordSequence(0, std::size_t{1} << 62); },
         "remote packet buffer exhausted"},
        {"no arguments", T::GetBranchById, T::GetBranchById_arguments,
         [](ZUVI::IPacketInserter&) {}, "remote packet buffer exhausted"},
    };
  }
  // JSON errors carry the JSON library's own messages.
  return {
      {"token as a number", T::Authenticate, T::Authenticate_arguments,
       [](ZUVI::IPacketInserter& i) { i.insertInt(0, 5); },
       "remote Json::Value::operator[] needs an object or null"},
      {"roles as a text", T::Authenticate, T::Authenticate_arguments,
       [](ZUVI::IPacketInserter& i) { i.insertRecord(0, ForgedToken()); },
       "remote json object is not an array"},
      {"identifiers as one record", T::CreateCategory, T::CreateCategory_arguments,
       [](ZUVI::IPacketInserter& i) { i.insertRecord(1, ForgedToken()); },
       "remote json object is not an array"},
      {"key as a number", T::GetValue, T::GetValue_arguments,
       [](ZUVI::IPacketInserter& i) { i.insertInt(0, 7); },
       "remote Type is not convertible to string"},
      {"branch beyond int", T::GetBranchById, T::GetBranchById_arguments,
       [](ZUVI::IPacketInserter& i) { i.insertLong(0, std::int64_t{1} << 40); },
       "remote long out of integer range"},
  };
}

// The cases of either encoding, and, in binary, texts that hold a NUL
// character: the implementation would read them cut at the NUL, so they are
// refused before it runs, naming the argument. (JSON: jsonwire_test.cpp.)
std::vector<ForgedCase> forgedCases(const std::string& encoding) {
  using T = kob::ApplicationDBTables;
  std::vector<ForgedCase> cases = encodingCases(encoding);
  if (encoding != "binary") return cases;
  // The explicit length 8 keeps the NUL and the text after it, which a plain wide C string would
  // cut off.
  const std::wstring nul(L"nul\0byte", 8);
  cases.push_back({"a key holding a NUL", T::GetValue, T::GetValue_arguments,
                   [nul](ZUVI::IPacketInserter& i) { i.insertWString(0, nul); },
                   "remote argument key of GetValue holds a NUL character"});
  cases.push_back({"a value holding a NUL", T::SetValue, T::SetValue_arguments,
                   [nul](ZUVI::IPacketInserter& i) {
                     i.insertWString(0, L"key");
                     i.insertWString(1, L"\0" + nul);
                   },
                   "remote argument value of SetValue holds a NUL character"});
  return cases;
}

TEST_P(KobEndToEnd, ForgedArgumentsFailWithTheEncodingsErrorsAndServingGoesOn) {
  Common::SmartPtr<kob::IApplicationDB> db = database();
  auto* stub = dynamic_cast<kob::ApplicationDBStub*>(db.get());
  ASSERT_NE(stub, nullptr);
  // Every case goes over the same connection, so each failure must leave it usable for the next.
  for (const ForgedCase& c : forgedCases(GetParam())) {
    EXPECT_EQ(forgedCall(stub->remote.get(), c.method, c.arguments, c.write), c.outcome) << c.name;
  }
  // No forged call reached the implementation.
  EXPECT_TRUE(service.database->calls.empty());

  // A peer that goes away in the middle of a packet ends only its own
  // connection.
  {
    // A raw socket completes the handshake itself, then sends a packet cut off in the middle and
    // closes when the block ends.
    kobtest::RawSocket peer = kobtest::RawSocket::connectTo(service.uri);
    ASSERT_TRUE(peer.send(zuvitest::handshakeRequest(GetParam())));
    const std::string accepted = zuvitest::handshakeAccepted(GetParam());
    ASSERT_EQ(peer.receive(accepted.size(), 5000), accepted);
    ASSERT_TRUE(peer.send(GetParam() == "json" ? "{\"payload\":{\"Dispatch\":{\"invokeS\":"
                                               : std::string("\x01\x02\x03", 3)));
  }
  // The earlier connection still works, and so does a new one opened afterwards.
  EXPECT_EQ(db->GetBranchById(4).id, 4);
  EXPECT_EQ(database()->GetBranchById(5).id, 5);
}

// The parameter names each instance, so test names end in /binary or /json.
INSTANTIATE_TEST_SUITE_P(Encodings, KobEndToEnd, ::testing::Values("binary", "json"),
                         [](const auto& info) { return info.param; });

// The largest answer of each read method arrives whole, and so do the
// largest identifiers a category connection is opened with: a JSON client
// reads every message the service's own calls make. Both sides wait as long
// as a loaded machine may take for them.
TEST_P(KobLargestMessages, TheLargestAnswerOfEachReadMethodArrives) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sizes, not races: tried without the sanitizer";
#endif
  // The client's invocation time-out below is set to the same 120000.
  Service service(120000);
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setInvocationTimeout(120000);
  config->setBinaryAllowed(GetParam() == "binary");
  config->setJSONAllowed(GetParam() == "json");
  Common::SmartPtr<ZUVI::ICore> client(ZUVI::ICore::createInstance(nullptr, config.get()));
  {
    // The database object is addressed straight by URI plus "?" and its id, without a root lookup.
    Common::SmartPtr<ZUVI::IRemoteObject> remote(client->uri2object(
        (service.uri + "?" + std::to_string(service.database->getId())).c_str(), nullptr));
    Common::SmartPtr<kob::IApplicationDB> db(kob::ApplicationDBStub::create(remote.get()));

    // Grows from 100 to 10000 branches, so both a small and a large answer of the same method are
    // checked.
    service.database->branches = manyBranches(100);
    EXPECT_TRUE(sameRecords(db->EnumerateBranches(true), service.database->branches));
    service.database->branches = manyBranches(10000);
    EXPECT_TRUE(sameRecords(db->EnumerateBranches(true), service.database->branches));
    service.database->revisions = manyRevisions(10000, 5);
    EXPECT_TRUE(sameRecords(db->GetRevisions(7, 1000, 10999), service.database->revisions));
    service.database->categories = manyCategories(1000, 20);
    EXPECT_TRUE(sameRecords(db->EnumerateCategories(), service.database->categories));
    service.database->profiles = manyProfiles(1000, 20);
    EXPECT_TRUE(
        sameRecords(db->EnumerateAuthorizationProfiles(false), service.database->profiles));

    const std::vector<kob::Identifier> identifiers = manyIdentifiers(1000, 3);
    Common::SmartPtr<kob::ICategoryVC> category(
        db->ConnectToCategory(L"Sales", identifiers, nullptr));
    ASSERT_TRUE(category);
    EXPECT_TRUE(sameRecords(service.database->lastIdentifiers, identifiers));
    // Three pulled portions in turn, each compared whole with what the service sent.
    for (const kob::ChangeSet& portion :
         {portionOfValues(3, false), portionOfValues(4, true), portionOfLabels()}) {
      service.category->pulled = portion;
      EXPECT_TRUE(sameRecord(category->PullNextChanges(L"pull-1"), portion));
    }
    // A value log of 100000 values, as the largest GetValueLog answer.
    service.category->valueLog = manyValuesOfATuple(100000);
    EXPECT_TRUE(sameRecord(category->GetValueLog(sampleIdentifier(3), {4, 17, 302}, {}),
                           service.category->valueLog));
  }
  // The inner block has already released every stub, so none outlives the core it uses.
  client->shutdown(false);
}

INSTANTIATE_TEST_SUITE_P(Encodings, KobLargestMessages, ::testing::Values("binary", "json"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kobtest
