// The four interfaces as the wire sees them: method ids and names, argument
// and result names, interface names and version tags, and the operation
// each argument and result travels with (what the generated client stub
// writes and the skeleton answers, through the recording loopback).
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "samples.h"
#include "testimpls.h"

namespace kobtest {
namespace {

using zuvitest::Entry;
using zuvitest::LoopbackRemote;

// Copies a FieldNames table up to its first empty entry, which ends the table. A table whose first
// entry is empty gives an empty vector, and that is how methods without a result compare. The loop
// relies on that ending entry being there.
std::vector<std::string> names(ZUVI::FieldNames table) {
  std::vector<std::string> out;
  for (size_t i = 0; table[i][0] != '\0'; ++i) out.push_back(table[i]);
  return out;
}

// One method as the generated tables describe it, together with what the test expects of it: its
// id, its name, its argument names in order, and whether its result table holds a returnValue
// field.
struct MethodRow {
  const ZUVI::MethodInfo& info;
  ZUVI::FieldNames arguments;
  ZUVI::FieldNames result;
  int id;
  const char* name;
  std::vector<std::string> argumentNames;
  bool returnsValue;
};

// Token pasting names three generated members for each method (the record, Method_arguments and
// Method_result), so a missing table is a compile error. The variadic tail becomes the expected
// argument names, and a method with no arguments gets an empty vector.
#define KOB_METHOD(Tables, Method, Id, Result, ...)                                         \
  MethodRow {                                                                               \
    kob::Tables::Method, kob::Tables::Method##_arguments, kob::Tables::Method##_result, Id, \
        #Method, std::vector<std::string>{__VA_ARGS__}, Result                              \
  }

// Built once, on the first call, and returned by reference. InterfaceRow keeps that reference, so
// each list must stay a function-local static. The id order starts with heartbeat at 0 and
// getVersion at 1, the same in every interface.
const std::vector<MethodRow>& kobMethods() {
  static const std::vector<MethodRow> rows = {
      KOB_METHOD(KOBTables, heartbeat, 0, false),
      KOB_METHOD(KOBTables, getVersion, 1, true),
      KOB_METHOD(KOBTables, ConnectToApplicationDatabase, 2, true, "dbName"),
  };
  return rows;
}

// Ids run without gaps from 0 to 27, so there are 28 rows. checkWire counts on this to expect 26
// wire cases.
const std::vector<MethodRow>& applicationDBMethods() {
  static const std::vector<MethodRow> rows = {
      KOB_METHOD(ApplicationDBTables, heartbeat, 0, false),
      KOB_METHOD(ApplicationDBTables, getVersion, 1, true),
      KOB_METHOD(ApplicationDBTables, Authenticate, 2, true, "token"),
      KOB_METHOD(ApplicationDBTables, DeleteDatabase, 3, true),
      KOB_METHOD(ApplicationDBTables, GetValue, 4, true, "key"),
      KOB_METHOD(ApplicationDBTables, SetValue, 5, true, "key", "value"),
      KOB_METHOD(ApplicationDBTables, NextUniqueInteger, 6, true, "key"),
      KOB_METHOD(ApplicationDBTables, EnumerateBranches, 7, true, "activeOnly"),
      KOB_METHOD(ApplicationDBTables, GetBranchByName, 8, true, "name"),
      KOB_METHOD(ApplicationDBTables, GetBranchById, 9, true, "branch"),
      KOB_METHOD(ApplicationDBTables, CreateBranch, 10, true, "name", "branchPoint", "info",
                 "authId"),
      KOB_METHOD(ApplicationDBTables, DeleteBranch, 11, true, "name"),
      KOB_METHOD(ApplicationDBTables, ReplaceBranchRangeWithSnapshot, 12, true, "name", "revision",
                 "snapshotBranch"),
      KOB_METHOD(ApplicationDBTables, SetBranchStatus, 13, true, "branch", "active"),
      KOB_METHOD(ApplicationDBTables, GetGlobalBranch, 14, true),
      KOB_METHOD(ApplicationDBTables, SetGlobalBranch, 15, true, "branch"),
      KOB_METHOD(ApplicationDBTables, GetRevisions, 16, true, "branch", "lowRev", "highRev"),
      KOB_METHOD(ApplicationDBTables, EnumerateCategories, 17, true),
      KOB_METHOD(ApplicationDBTables, GetCategoryByName, 18, true, "name"),
      KOB_METHOD(ApplicationDBTables, GetCategoryById, 19, true, "category"),
      KOB_METHOD(ApplicationDBTables, CreateCategory, 20, true, "categoryName", "identifiers",
                 "notificationCallback"),
      KOB_METHOD(ApplicationDBTables, ConnectToCategory, 21, true, "categoryName", "identifiers",
                 "notificationCallback"),
      KOB_METHOD(ApplicationDBTables, EnumerateAuthorizationProfiles, 22, true, "activeOnly"),
      KOB_METHOD(ApplicationDBTables, CreateAuthorizationProfile, 23, true, "profile"),
      KOB_METHOD(ApplicationDBTables, GetAuthorizationProfileByName, 24, true, "name"),
      KOB_METHOD(ApplicationDBTables, GetAuthorizationProfileById, 25, true, "authId"),
      KOB_METHOD(ApplicationDBTables, SetAuthorizationProfileStatus, 26, true, "authId", "active"),
      KOB_METHOD(ApplicationDBTables, SetBranchAuthorization, 27, true, "branch", "authId"),
  };
  return rows;
}

const std::vector<MethodRow>& categoryVCMethods() {
  static const std::vector<MethodRow> rows = {
      KOB_METHOD(CategoryVCTables, heartbeat, 0, false),
      KOB_METHOD(CategoryVCTables, getVersion, 1, true),
      KOB_METHOD(CategoryVCTables, GetCategoryInfo, 2, true),
      KOB_METHOD(CategoryVCTables, PreparePullChangeSet, 3, true, "branchRange", "labelsOnly"),
      KOB_METHOD(CategoryVCTables, PreparePullSnapshot, 4, true, "branchRev", "labelsOnly",
                 "skipInactive", "categoryRevisions"),
      KOB_METHOD(CategoryVCTables, PullNextChanges, 5, true, "changeSetId"),
      KOB_METHOD(CategoryVCTables, PrepareCommitChangeSet, 6, true, "commitBase", "mergeFrom",
                 "info"),
      KOB_METHOD(CategoryVCTables, PushNextChanges, 7, true, "changeSetId", "changeSet"),
      KOB_METHOD(CategoryVCTables, FinalizeCommit, 8, true, "changeSetId", "notificationCallback"),
      KOB_METHOD(CategoryVCTables, GetValueLog, 9, true, "id", "tuple", "branchRange"),
  };
  return rows;
}

// Here heartbeat and both notification methods are marked as having no result, so their result
// tables must be empty.
const std::vector<MethodRow>& notificationCallbackMethods() {
  static const std::vector<MethodRow> rows = {
      KOB_METHOD(NotificationCallbackTables, heartbeat, 0, false),
      KOB_METHOD(NotificationCallbackTables, getVersion, 1, true),
      KOB_METHOD(NotificationCallbackTables, NewRevisionNotification, 2, false, "category",
                 "branch", "revision"),
      KOB_METHOD(NotificationCallbackTables, CommitResult, 3, false, "changeSetId", "commitResult"),
  };
  return rows;
}

// Ties an interface's expected name to the name in its generated tables, to its method rows, and
// to a factory for a skeleton of its test implementation.
struct InterfaceRow {
  const char* interfaceName;
  const char* tableName;
  const std::vector<MethodRow>& methods;
  // Each call builds a new test object, so skeleton lookups in one test share no state with
  // another.
  std::function<Common::SmartPtr<ZUVI::ISkeletonObject>()> make;
};

// Wraps each test implementation as an ISkeletonObject, so the tests that loop over interfaces
// only see the skeleton side.
const std::vector<InterfaceRow>& interfaces() {
  static const std::vector<InterfaceRow> rows = {
      {"KOB", kob::KOBTables::interfaceName, kobMethods(),
       [] { return Common::SmartPtr<ZUVI::ISkeletonObject>(new TestKOB); }},
      {"ApplicationDB", kob::ApplicationDBTables::interfaceName, applicationDBMethods(),
       [] { return Common::SmartPtr<ZUVI::ISkeletonObject>(new TestApplicationDB); }},
      {"CategoryVC", kob::CategoryVCTables::interfaceName, categoryVCMethods(),
       [] { return Common::SmartPtr<ZUVI::ISkeletonObject>(new TestCategoryVC); }},
      {"NotificationCallback", kob::NotificationCallbackTables::interfaceName,
       notificationCallbackMethods(),
       [] { return Common::SmartPtr<ZUVI::ISkeletonObject>(new TestNotificationCallback); }},
  };
  return rows;
}

TEST(KobInterfaces, MethodRecordsAndFieldTablesFollowTheInterfaceDefinitions) {
  for (const InterfaceRow& itf : interfaces()) {
    // The literal in the row and the generated interfaceName must agree exactly, because the
    // skeleton test below compares getInterfaceName() against the literal.
    EXPECT_STREQ(itf.tableName, itf.interfaceName);
    for (const MethodRow& m : itf.methods) {
      SCOPED_TRACE(std::string(itf.interfaceName) + "::" + m.name);
      EXPECT_EQ(m.info.methodId, m.id);
      EXPECT_STREQ(m.info.methodName, m.name);
      EXPECT_EQ(names(m.arguments), m.argumentNames);
      // A method either has exactly one result field, named "returnValue", or none at all. No
      // other result layout passes.
      EXPECT_EQ(names(m.result), m.returnsValue ? std::vector<std::string>{"returnValue"}
                                                : std::vector<std::string>{});
    }
  }
}

TEST(KobInterfaces, SkeletonsFindEveryMethodByItsExactName) {
  for (const InterfaceRow& itf : interfaces()) {
    Common::SmartPtr<ZUVI::ISkeletonObject> skeleton = itf.make();
    // The skeleton must report the same name as the generated table, not one spelled some other
    // way.
    EXPECT_STREQ(skeleton->getInterfaceName(), itf.interfaceName);
    for (const MethodRow& m : itf.methods) {
      // Name lookup must return the same id that the generated MethodInfo carries. For example,
      // "GetValueLog" on CategoryVC must give 9.
      EXPECT_EQ(skeleton->getMethodId(m.name), m.id) << itf.interfaceName << "::" << m.name;
    }
  }
}

// Lookup is exact: changing the case, adding a trailing space, giving an empty name or a name that
// belongs to another interface must all fail with runtime_error and this exact message. It must
// not fall back to some other method.
TEST(KobInterfaces, NamesOutsideTheOwnInterfaceOrInOtherCaseAreNotFound) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"CategoryVC", "getvaluelog"},    {"CategoryVC", "GETVALUELOG"},
      {"CategoryVC", "GetValueLog "},   {"CategoryVC", "CommitResult"},
      {"KOB", "ConnectToCategory"},     {"KOB", "connectToApplicationDatabase"},
      {"ApplicationDB", "GetValueLog"}, {"ApplicationDB", ""},
      {"ApplicationDB", "Heartbeat"},   {"NotificationCallback", "FinalizeCommit"},
  };
  for (const auto& [interfaceName, method] : cases) {
    for (const InterfaceRow& itf : interfaces()) {
      // Each case runs only against the interface it names. Names that match no row are skipped
      // without failing.
      if (std::string(itf.interfaceName) != interfaceName) continue;
      Common::SmartPtr<ZUVI::ISkeletonObject> skeleton = itf.make();
      try {
        // The returned id is ignored. If this call returns at all, the name was found, and that is
        // the failure.
        skeleton->getMethodId(method);
        ADD_FAILURE() << interfaceName << " found '" << method << "'";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "method name not found");
      }
    }
  }
  // The exact spelling still resolves, so the failures above cannot come from a lookup that
  // rejects every name.
  Common::SmartPtr<TestCategoryVC> category(new TestCategoryVC);
  EXPECT_EQ(category->getMethodId("GetValueLog"), 9);
}

TEST(KobInterfaces, ServedInterfacesReportTheirFixedVersionTags) {
  Common::SmartPtr<TestKOB> root(new TestKOB);
  Common::SmartPtr<TestApplicationDB> database(new TestApplicationDB);
  Common::SmartPtr<TestCategoryVC> category(new TestCategoryVC);
  // Two rounds check that each tag stays the same across calls and is not built differently on
  // later calls.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(root->getVersion(), L"be90ab014389f1d3c051779d0ba578a057cf3211");
    EXPECT_EQ(database->getVersion(), L"64b05cf07bcc254a61ca91e7871e41cb0db4911b");
    EXPECT_EQ(category->getVersion(), L"1e8f49e0ad75082ed8b0d3108ebd32cc122a1922");
  }
  // The constants in the generated tables must hold the same strings that the served
  // implementations return.
  EXPECT_STREQ(kob::KOBTables::versionTag, L"be90ab014389f1d3c051779d0ba578a057cf3211");
  EXPECT_STREQ(kob::ApplicationDBTables::versionTag, L"64b05cf07bcc254a61ca91e7871e41cb0db4911b");
  EXPECT_STREQ(kob::CategoryVCTables::versionTag, L"1e8f49e0ad75082ed8b0d3108ebd32cc122a1922");
}

// "Kind field" of every value entry of a recording, push and pop left out.
std::vector<std::string> valueFields(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    // Keeps the fields of nested records in order as a flat list. For example, Authenticate yields
    // "Record token" followed by that token's four members.
    if (e.kind != "push" && e.kind != "pop") out.push_back(e.kind + " " + e.field);
  }
  return out;
}

// A call through a generated client stub into a test implementation.
struct WireCase {
  const char* method;
  // Makes exactly one call through the stub. checkWire fails the case if the remote records any
  // other number of calls.
  std::function<void()> call;
  std::vector<std::string> arguments;  // top-level "Kind name", defaults sent
  std::string result;                  // first entry of the reply; "" for none
};

// Runs each case against a fresh recording. It checks that exactly one call went out under the
// method's name, that the call waits with timeout 0, that the skeleton read every argument, that
// the flattened argument fields match, and that the first reply field matches.
void checkWire(LoopbackRemote& remote, const std::vector<WireCase>& cases,
               const std::vector<MethodRow>& methods) {
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.method);
    // Clearing first makes the size check count only this case's call.
    remote.calls.clear();
    c.call();
    // ASSERT inside a void helper returns from checkWire itself, so the remaining cases and the
    // count check below are skipped.
    ASSERT_EQ(remote.calls.size(), 1u);
    EXPECT_EQ(remote.calls[0].methodName, c.method);
    EXPECT_TRUE(remote.calls[0].waits);
    EXPECT_EQ(remote.calls[0].timeout, 0);
    EXPECT_TRUE(remote.argumentsFullyRead);
    EXPECT_EQ(valueFields(remote.lastArguments), c.arguments);
    const std::vector<std::string> result = valueFields(remote.lastResult);
    // Only the reply's first field is compared. The members inside a returned record or sequence
    // are not checked here.
    EXPECT_EQ(result.empty() ? "" : result.front(), c.result);
  }
  // heartbeat and getVersion have no case, hence the minus 2. For example, 28 ApplicationDB rows
  // need 26 cases. Only the number of cases is compared, not which methods they cover.
  EXPECT_EQ(cases.size(), methods.size() - 2) << "every own method has a case";
}

TEST(KobInterfaces, ApplicationDatabaseArgumentsAndResultsTravelByType) {
  Common::SmartPtr<TestApplicationDB> impl(new TestApplicationDB);
  Common::SmartPtr<LoopbackRemote> remote(new LoopbackRemote(impl.get(), 4));
  // The stub writes each call into the loopback, which hands it to the TestApplicationDB skeleton
  // and records both directions.
  Common::SmartPtr<kob::IApplicationDB> db(kob::ApplicationDBStub::create(remote.get()));
  // Default-constructed records still send every member: Authenticate({}) sends all four token
  // fields. A null callback travels as a single Int field named notificationCallback.
  const std::vector<WireCase> cases = {
      {"Authenticate",
       [&] { db->Authenticate({}); },
       {"Record token", "WString user", "IntVector roles", "Int expiration", "WString tokenHash"},
       "Bool returnValue"},
      {"DeleteDatabase", [&] { db->DeleteDatabase(); }, {}, "Bool returnValue"},
      {"GetValue", [&] { db->GetValue(L"k"); }, {"WString key"}, "WString returnValue"},
      {"SetValue",
       [&] { db->SetValue(L"k", L"v"); },
       {"WString key", "WString value"},
       "Bool returnValue"},
      {"NextUniqueInteger",
       [&] { db->NextUniqueInteger(L"k"); },
       {"WString key"},
       "Int returnValue"},
      {"EnumerateBranches",
       [&] { db->EnumerateBranches(true); },
       {"Bool activeOnly"},
       "Sequence returnValue"},
      {"GetBranchByName",
       [&] { db->GetBranchByName(L"b"); },
       {"WString name"},
       "Record returnValue"},
      {"GetBranchById", [&] { db->GetBranchById(1); }, {"Int branch"}, "Record returnValue"},
      {"CreateBranch",
       [&] { db->CreateBranch(L"b", {}, {}, 0); },
       {"WString name", "Record branchPoint", "Int branch", "Int rev", "Record info",
        "WString author", "WString comment", "Int authId"},
       "Record returnValue"},
      {"DeleteBranch", [&] { db->DeleteBranch(L"b"); }, {"WString name"}, "Bool returnValue"},
      {"ReplaceBranchRangeWithSnapshot",
       [&] { db->ReplaceBranchRangeWithSnapshot(L"b", 2, L"s"); },
       {"WString name", "Int revision", "WString snapshotBranch"},
       "Bool returnValue"},
      {"SetBranchStatus",
       [&] { db->SetBranchStatus(1, true); },
       {"Int branch", "Bool active"},
       "Bool returnValue"},
      {"GetGlobalBranch", [&] { db->GetGlobalBranch(); }, {}, "Record returnValue"},
      {"SetGlobalBranch", [&] { db->SetGlobalBranch(1); }, {"Int branch"}, "Bool returnValue"},
      {"GetRevisions",
       [&] { db->GetRevisions(1, 2, 3); },
       {"Int branch", "Int lowRev", "Int highRev"},
       "Sequence returnValue"},
      {"EnumerateCategories", [&] { db->EnumerateCategories(); }, {}, "Sequence returnValue"},
      {"GetCategoryByName",
       [&] { db->GetCategoryByName(L"c"); },
       {"WString name"},
       "Record returnValue"},
      {"GetCategoryById", [&] { db->GetCategoryById(1); }, {"Int category"}, "Record returnValue"},
      {"CreateCategory",
       [&] { db->CreateCategory(L"c", {}, nullptr); },
       {"WString categoryName", "Sequence identifiers", "Int notificationCallback"},
       "Int returnValue"},
      {"ConnectToCategory",
       [&] { db->ConnectToCategory(L"c", {}, nullptr); },
       {"WString categoryName", "Sequence identifiers", "Int notificationCallback"},
       "Int returnValue"},
      {"EnumerateAuthorizationProfiles",
       [&] { db->EnumerateAuthorizationProfiles(false); },
       {"Bool activeOnly"},
       "Sequence returnValue"},
      {"CreateAuthorizationProfile",
       [&] { db->CreateAuthorizationProfile({}); },
       {"Record profile", "Int id", "WString name", "Sequence authorizations"},
       "Int returnValue"},
      {"GetAuthorizationProfileByName",
       [&] { db->GetAuthorizationProfileByName(L"p"); },
       {"WString name"},
       "Record returnValue"},
      {"GetAuthorizationProfileById",
       [&] { db->GetAuthorizationProfileById(1); },
       {"Int authId"},
       "Record returnValue"},
      {"SetAuthorizationProfileStatus",
       [&] { db->SetAuthorizationProfileStatus(1, false); },
       {"Int authId", "Bool active"},
       "Bool returnValue"},
      {"SetBranchAuthorization",
       [&] { db->SetBranchAuthorization(1, 2); },
       {"Int branch", "Int authId"},
       "Bool returnValue"},
  };
  // The count check here needs exactly 26 cases for the 28 ApplicationDB methods.
  checkWire(*remote, cases, applicationDBMethods());
}

TEST(KobInterfaces, RootAndCategoryArgumentsAndResultsTravelByType) {
  Common::SmartPtr<TestKOB> rootImpl(new TestKOB);
  Common::SmartPtr<LoopbackRemote> rootRemote(new LoopbackRemote(rootImpl.get(), 1));
  Common::SmartPtr<kob::IKOB> root(kob::KOBStub::create(rootRemote.get()));
  // The root interface has only one method of its own, so one case covers it: 3 rows minus
  // heartbeat and getVersion.
  checkWire(*rootRemote,
            {{"ConnectToApplicationDatabase",
              [&] { root->ConnectToApplicationDatabase(L"db"); },
              {"WString dbName"},
              "Int returnValue"}},
            kobMethods());

  Common::SmartPtr<TestCategoryVC> impl(new TestCategoryVC);
  Common::SmartPtr<LoopbackRemote> remote(new LoopbackRemote(impl.get(), 2));
  Common::SmartPtr<kob::ICategoryVC> category(kob::CategoryVCStub::create(remote.get()));
  // Nested records expand in place. PrepareCommitChangeSet lists "Int branch" and "Int rev" twice,
  // once for each of its two records. In GetValueLog the empty indices sequence adds no member
  // fields, so datatype follows it directly. The tuple {1, 2} travels as one IntVector entry.
  const std::vector<WireCase> cases = {
      {"GetCategoryInfo", [&] { category->GetCategoryInfo(); }, {}, "Record returnValue"},
      {"PreparePullChangeSet",
       [&] { category->PreparePullChangeSet({}, true); },
       {"Record branchRange", "Int branch", "Int revLow", "Int revHigh", "Bool labelsOnly"},
       "WString returnValue"},
      {"PreparePullSnapshot",
       [&] { category->PreparePullSnapshot({}, true, false, {}); },
       {"Record branchRev", "Int branch", "Int rev", "Bool labelsOnly", "Bool skipInactive",
        "Sequence categoryRevisions"},
       "WString returnValue"},
      {"PullNextChanges",
       [&] { category->PullNextChanges(L"id"); },
       {"WString changeSetId"},
       "Record returnValue"},
      {"PrepareCommitChangeSet",
       [&] { category->PrepareCommitChangeSet({}, {}, {}); },
       {"Record commitBase", "Int branch", "Int rev", "Record mergeFrom", "Int branch", "Int rev",
        "Record info", "WString author", "WString comment"},
       "WString returnValue"},
      {"PushNextChanges",
       [&] { category->PushNextChanges(L"id", {}); },
       {"WString changeSetId", "Record changeSet", "Int seqNo", "Bool final", "Sequence values",
        "Sequence elements"},
       "Bool returnValue"},
      {"FinalizeCommit",
       [&] { category->FinalizeCommit(L"id", nullptr); },
       {"WString changeSetId", "Int notificationCallback"},
       "Bool returnValue"},
      {"GetValueLog",
       [&] {
         // Only the tuple carries values. The identifier and range records are left at their
         // defaults, yet they still send all their fields.
         category->GetValueLog({}, {1, 2}, {});
       },
       {"Record id", "WString name", "WString alternateName", "Sequence indices",
        "WString datatype", "Record elementRange", "WString name", "WString elementSpace",
        "WString alternateESName", "Bool isInteger", "Int order", "Bool isRootSet",
        "WString defaultValue", "IntVector tuple", "Record branchRange", "Int branch", "Int revLow",
        "Int revHigh"},
       "Record returnValue"},
  };
  // Eight CategoryVC cases against 10 rows make the count check pass.
  checkWire(*remote, cases, categoryVCMethods());
}

// Unlike the field-name checks above, these calls compare values after the round trip through
// stub, loopback and test implementation. The cases include non-ASCII text and nested records.
TEST(KobInterfaces, ValuesArriveIntactAtTheImplementation) {
  Common::SmartPtr<TestApplicationDB> impl(new TestApplicationDB);
  Common::SmartPtr<LoopbackRemote> remote(new LoopbackRemote(impl.get(), 4));
  Common::SmartPtr<kob::IApplicationDB> db(kob::ApplicationDBStub::create(remote.get()));

  EXPECT_TRUE(db->Authenticate(sampleToken()));
  // Comparing the stored text of whole records checks every member at once, not just selected
  // fields.
  EXPECT_EQ(storedText(impl->lastToken), storedText(sampleToken()));

  // The name, the branch point's rev and the commit comment come back in the returned record, so
  // they crossed the wire in both directions.
  kob::BranchInfo created =
      db->CreateBranch(L"f\u00fc", sampleBranchRev(1, 9), sampleCommitInfo(), 5);
  EXPECT_EQ(created.name, L"f\u00fc");
  EXPECT_EQ(created.parentRev.rev, 9);
  EXPECT_EQ(created.info.comment, sampleCommitInfo().comment);
  EXPECT_EQ(created.authId, 5);

  impl->branches = {sampleBranchInfo(), sampleBranchInfo()};
  // Changing the second entry's id makes the two entries differ, so the check below also shows
  // that their order survives.
  impl->branches[1].id = 8;
  std::vector<kob::BranchInfo> branches = db->EnumerateBranches(false);
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(storedText(branches[0]), storedText(sampleBranchInfo()));
  EXPECT_EQ(branches[1].id, 8);

  // The expected strings are the ones TestApplicationDB is expected to produce for these keys. The
  // key is a non-ASCII wide string.
  EXPECT_EQ(db->GetValue(L"\u4e2d"), L"value of \u4e2d");
  EXPECT_EQ(db->NextUniqueInteger(L"k"), 41);
}

}  // namespace
}  // namespace kobtest
