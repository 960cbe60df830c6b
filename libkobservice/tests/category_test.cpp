// Creating, replacing and connecting to categories end to end over loopback
// TCP, on every database present: the system revision and the content each
// creation writes, the element-space cache, the refusals of both calls, a
// failed creation followed by one that succeeds, and who may call a category
// connection.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/loggingevent.h>

#include "appdb/applicationdatabaseref.h"
#include "categoryclient.h"
#include "categorydata.h"
#include "history.h"
#include "kobclient.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testservice.h"
#include "zuvi/exception.h"
#include "zuvi/remoteobject.h"

namespace kobservicetest {
namespace {

using CategoryOpening = ServiceTest;
using CategoryConnection = ServiceTest;

// The plan: two element spaces with their root sets, a two-dimensional
// parameter of order 2, and a parameter over an element space no root set
// links (Periods).
std::vector<kob::Identifier> Plan() {
  return {Set(L"Regions"), Set(L"Products"),
          Parameter(L"Demand", {L"Regions", L"Products"}, L"double", 2),
          Parameter(L"Weight", {L"Periods"})};
}

// "identifier=table@revision" of a category's content, sorted (the layer
// reads the rows in the database's order).
std::vector<std::wstring> Content(const kob::CategoryInfo& category) {
  std::vector<std::wstring> tables;
  for (const auto& t : category.identifiers)
    tables.push_back(t.name + L"=" + t.tableName + L"@" + std::to_wstring(t.revision));
  std::sort(tables.begin(), tables.end());
  return tables;
}

// The session's service stopped and a new one started on its databases
// (nothing cached), with a client that opened the session's database; db is
// null when the new service did not start.
struct Restarted {
  explicit Restarted(ServiceSession& s)
      : service(Stopped(s.service),
                s.service.GetBackend() == Backend::SQLite
                    ? "<DBConnectString>" + s.service.Directory() + "</DBConnectString>"
                    : ""),
        started(service.Start()),
        client(service.Port()),
        db(started ? client.Open(s.name) : nullptr) {}

  // One service on a database at a time: the old one stops first.
  static Backend Stopped(TestService& old) {
    old.Stop();
    return old.GetBackend();
  }

  TestService service;
  const bool started;
  CategoryClient client;
  Common::SmartPtr<kob::IApplicationDB> db;
};

std::wstring Table(const std::wstring& name, int revision) {
  return name + L"=data_" + name + L"_" + std::to_wstring(revision) + L"@" +
         std::to_wstring(revision);
}

TEST_P(CategoryOpening, CreatedReplacedAndConnectedWithTheirRevisionsAndContent) {
  ServiceSession s(GetParam(), L"categories");
  ASSERT_TRUE(s.db->Authenticate(s.service.Token(s.name, {1}, L"ann")));

  Common::SmartPtr<kob::ICategoryVC> plan(
      s.db->CreateCategory(L"plan", Plan(), s.client.Callback()));
  ASSERT_TRUE(plan);
  std::vector<kob::Revision> system = SystemRevisions(*s.db);
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].info.author + L": " + system[0].info.comment, L"ann: Creating category plan");
  const int created = system[0].branchRev.rev;
  kob::CategoryInfo stored = s.db->GetCategoryByName(L"plan");
  EXPECT_EQ(stored.revision, created);
  // Every identifier's table, then the element space no root set links.
  EXPECT_EQ(Content(stored),
            (std::vector<std::wstring>{Table(L"Demand", created), Table(L"Periods", created),
                                       Table(L"Products", created), Table(L"Regions", created),
                                       Table(L"Weight", created)}));
  EXPECT_EQ(stored.identifiers.back().name, L"Periods");
  // The category connection reads nothing for its info.
  const kob::CategoryInfo info = plan->GetCategoryInfo();
  EXPECT_EQ(info.id, 0);
  EXPECT_TRUE(info.name.empty() && info.author.empty() && info.identifiers.empty());

  // Replacing the content with fewer identifiers: the ones left out are not
  // listed, an unchanged one keeps its table, a changed one gets a new one.
  std::vector<kob::Identifier> fewer = {
      Set(L"Regions"), Set(L"Products"),
      Parameter(L"Demand", {L"Regions", L"Products"}, L"double", 2)};
  Common::SmartPtr<kob::ICategoryVC> replaced(
      s.db->CreateCategory(L"plan", fewer, s.client.Callback()));
  system = SystemRevisions(*s.db);
  ASSERT_EQ(system.size(), 2u);
  EXPECT_EQ(system[1].info.comment, L"Updating existing category plan");
  const int updated = system[1].branchRev.rev;
  stored = s.db->GetCategoryByName(L"plan");
  EXPECT_EQ(stored.revision, updated);
  EXPECT_EQ(Content(stored),
            (std::vector<std::wstring>{Table(L"Demand", created), Table(L"Products", created),
                                       Table(L"Regions", created)}));
  fewer[2].datatype = L"string";
  Common::SmartPtr<kob::ICategoryVC> changed(s.db->CreateCategory(L"plan", fewer, nullptr));
  const int retyped = SystemRevisions(*s.db).back().branchRev.rev;
  EXPECT_EQ(Content(s.db->GetCategoryByName(L"plan"))[0], Table(L"Demand", retyped));

  // Another client connects, by an identifier's s.name or its alternate name.
  CategoryClient bob(s.service.Port());
  Common::SmartPtr<kob::IApplicationDB> bobs = bob.Open(s.name);
  kob::Identifier renamed = Set(L"Areas");
  renamed.alternateName = L"Regions";
  renamed.indices[0] = Domain(L"Regions", L"Regions");
  Common::SmartPtr<kob::ICategoryVC> connected(
      bobs->ConnectToCategory(L"plan", {Set(L"Regions"), renamed, fewer[2]}, bob.Callback()));
  EXPECT_TRUE(connected);
  EXPECT_EQ(SystemRevisions(*s.db).size(), 3u) << "connecting writes nothing";
}

TEST_P(CategoryOpening, ElementSpacesAreMadeOnceAndIntegerSpacesHaveNoTables) {
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getTrace());
  ServiceSession s(GetParam(), L"spaces");
  const kob::Identifier hours = Indexed(L"Load", {Domain(L"Hour", L"Hours", true)}, L"double");
  Common::SmartPtr<kob::ICategoryVC> first(
      s.db->CreateCategory(L"first", {Set(L"Regions"), hours}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> second(
      s.db->CreateCategory(L"second", {Set(L"Cities"), Parameter(L"Size", {L"Regions"})}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> third(
      s.db->ConnectToCategory(L"first", {Set(L"Regions"), hours}, nullptr));
  const auto lines = log.lines();
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Adding element space Regions")), 1);
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Adding element space Cities")), 1);
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Adding element space Hours")), 1);
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Verifying element space Regions")), 0);
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Element spaces detected: Cities Regions")),
            1);
  EXPECT_EQ(kobtest::count(lines,
                           kobtest::withMessage("Linking element space Regions to category first")),
            2)
      << "creating and connecting";

  CategoryData data(s.service, s.name, L"first");
  History& history = data.Of();
  EXPECT_EQ(
      history.Count(L"revdatadef", L"identifier = 'Load' and idx = 1 and elementSpace = 'Hours'"),
      1);
  ApplicationDatabaseRef lease(history.Object().GetDatabaseConnection());
  EXPECT_FALSE(lease->TableExists(L"ns_Hours"));
  EXPECT_TRUE(lease->TableExists(L"ns_Regions"));
}

// Each refusal, with the rights that lead to it; none changes the database.
TEST_P(CategoryOpening, RefusalsOfCreationAndConnection) {
  ServiceSession s(GetParam(), L"refusals");
  Common::SmartPtr<kob::ICategoryVC> plan(s.db->CreateCategory(L"plan", Plan(), nullptr));
  const std::size_t revisions = SystemRevisions(*s.db).size();

  kob::Identifier elsewhere = Parameter(L"Demand", {L"Regions", L"Zed"}, L"double", 2);
  kob::Identifier retyped = Parameter(L"Demand", {L"Regions", L"Products"}, L"string", 2);
  const std::vector<kob::Identifier> sharingTables = {Parameter(L"P", {L"a:b"}),
                                                      Parameter(L"Q", {L"a_b"})};
  const std::vector<kob::Identifier> sharingColumn = {
      Indexed(L"P", {Domain(L"Regions", L"Regions"), Domain(L"Products", L"Products")}, L"double")};
  const struct {
    const char* what;
    int everyone;  // what role -1 holds on the system category; 0: all
    std::function<void()> call;
    int code;
    std::wstring message;  // empty: not compared (the database's text)
  } cases[] = {
      {"no name", 0, [&] { s.db->CreateCategory(L"", Plan(), nullptr); }, 2104,
       L"Category does not have a name"},
      {"no content", 0, [&] { s.db->CreateCategory(L"empty", {}, nullptr); }, 2105,
       L"Category empty does not have any content"},
      {"element spaces sharing tables", 0,
       [&] { s.db->CreateCategory(L"shared", sharingTables, nullptr); }, 2110,
       L"Element spaces a:b and a_b would share the tables named a_b"},
      {"indices sharing a column", 0,
       [&] { s.db->CreateCategory(L"column", sharingColumn, nullptr); }, 2120,
       L"Indices Regions and Products of identifier P would share the column i"},
      {"not found", 0, [&] { s.db->ConnectToCategory(L"nowhere", Plan(), nullptr); }, 2131,
       L"Category nowhere not found in database " + s.name},
      {"two identifiers missing", 0,
       [&] {
         s.db->ConnectToCategory(
             L"plan", {Set(L"Regions"), Parameter(L"Cost", {L"Regions"}), Set(L"Cities")}, nullptr);
       },
       2133, L"Existing category plan is missing 2 identifiers: Cost, Cities"},
      {"an element space not stored", 0,
       [&] { s.db->ConnectToCategory(L"plan", {elsewhere}, nullptr); }, 2145,
       L"No table defined for identifier Zed"},
      {"an identifier of another type", 0,
       [&] { s.db->ConnectToCategory(L"plan", {retyped}, nullptr); }, 2155,
       L"No table defined for identifier Demand"},
      {"connecting with element spaces sharing tables", 0,
       [&] {
         s.db->ConnectToCategory(
             L"plan", {Parameter(L"Demand", {L"a:b"}), Parameter(L"Weight", {L"a_b"})}, nullptr);
       },
       2145, L"Element spaces a:b and a_b would share the tables named a_b"},
      {"replacing without the delete right", 0x1 | 0x4 | 0x8,
       [&] { s.db->CreateCategory(L"plan", Plan(), nullptr); }, 2102,
       L"User has no create-delete permission required to update category plan"},
      {"creating without the create right", 0x1 | 0x8,
       [&] { s.db->CreateCategory(L"new", Plan(), nullptr); }, 2103,
       L"User has no create permission required to create new category new"},
      {"connecting without the read right", 0x1 | 0x4,
       [&] { s.db->ConnectToCategory(L"plan", Plan(), nullptr); }, 2132,
       L"User has no read permission required to connect to category plan"},
  };
  int restricted = 0;
  for (const auto& c : cases) {
    if (c.everyone != restricted) {
      History(s.service, s.name)
          .Exec(L"update " + s.service.Table(s.name, L"permission") + L" set permission=" +
                std::to_wstring(c.everyone) + L" where authid=1 and roleid=-1");
      restricted = c.everyone;
    }
    const UserError error = UserErrorOf(c.call);
    EXPECT_EQ(error.code, c.code) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message) << c.what;
    }
  }
  EXPECT_EQ(SystemRevisions(*s.db).size(), revisions);
  EXPECT_EQ(s.db->EnumerateCategories().size(), 1u);
}

// The labels of an element space as a labels-only snapshot of the master
// branch's head shows them.
std::vector<std::wstring> LabelsOf(kob::IApplicationDB& db, kob::ICategoryVC& category,
                                   const std::wstring& space) {
  const std::wstring id =
      category.PreparePullSnapshot(At(2, db.GetBranchById(2).head), true, false, {});
  std::vector<std::wstring> labels;
  for (int portion = 0; portion < 20; ++portion) {
    const kob::ChangeSet set = category.PullNextChanges(id.c_str());
    for (const kob::ElementValues& e : set.elements)
      if (e.elementSpace == space)
        labels.insert(labels.end(), e.elementLabels.begin(), e.elementLabels.end());
    if (set.final) break;
  }
  return labels;
}

// An element space is labelled or an integer index for every category: a
// declaration of the other kind is refused, whether the element space is
// cached or, after a restart, only stored (its tables, or definitions that
// index it without them); the category that has it keeps its labels.
TEST_P(CategoryOpening, AnElementSpaceKeepsItsKindForEveryCategory) {
  ServiceSession s(GetParam(), L"kinds");
  const std::vector<kob::Identifier> plan = {Set(L"Regions"), Parameter(L"Demand", {L"Regions"})};
  const kob::Identifier count = Indexed(L"Count", {Domain(L"Year", L"Years", true)}, L"integer");
  Common::SmartPtr<kob::ICategoryVC> planned(s.db->CreateCategory(L"plan", plan, nullptr));
  Common::SmartPtr<kob::ICategoryVC> counted(s.db->CreateCategory(L"counts", {count}, nullptr));
  CategoryData data(s.service, s.name, L"plan");
  data.Labels(L"Regions", data.Revision(), {L"north"});

  kob::Identifier regionsAsIntegers = Set(L"Regions");
  regionsAsIntegers.indices[0].isInteger = true;
  kob::Identifier yearsWithLabels = count;
  yearsWithLabels.indices[0].isInteger = false;
  const struct {
    const char* what;
    const wchar_t* category;
    kob::Identifier declared;
    std::wstring message;
  } cases[] = {
      {"labels as an integer index", L"plan", regionsAsIntegers,
       L"Element space Regions holds labels and cannot be declared as an integer index"},
      {"an integer index with labels", L"counts", yearsWithLabels,
       L"Element space Years is an integer index and cannot be declared with labels"},
  };
  const auto refused = [&](kob::IApplicationDB& db, const std::string& when) {
    for (const auto& c : cases) {
      const UserError created =
          UserErrorOf([&] { db.CreateCategory(L"other", {c.declared}, nullptr); });
      EXPECT_EQ(created.code, 2110) << c.what << when;
      EXPECT_EQ(created.message, c.message) << c.what << when;
      const UserError connected =
          UserErrorOf([&] { db.ConnectToCategory(c.category, {c.declared}, nullptr); });
      EXPECT_EQ(connected.code, 2145) << c.what << when;
    }
    EXPECT_EQ(db.GetCategoryByName(L"other").id, 0) << when;
  };
  refused(*s.db, ", cached");
  EXPECT_EQ(LabelsOf(*s.db, *planned, L"Regions"), std::vector<std::wstring>{L"north"});

  // A service of its own has nothing cached.
  Restarted again(s);
  ASSERT_TRUE(again.db);
  kob::IApplicationDB* db = again.db.get();
  refused(*db, ", stored");
  Common::SmartPtr<kob::ICategoryVC> reconnected(db->ConnectToCategory(L"plan", plan, nullptr));
  EXPECT_EQ(LabelsOf(*db, *reconnected, L"Regions"), std::vector<std::wstring>{L"north"});
  Common::SmartPtr<kob::ICategoryVC> counting(db->ConnectToCategory(L"counts", {count}, nullptr));
  EXPECT_TRUE(counting);
}

// Holds every thread that logs `held` on its logger until `release` holds
// (or, in a failing test, for a long time), so that other calls come while
// that thread is where the line is logged. The logger's other lines wait
// while it holds; other loggers' lines pass.
class HoldingAppender : public kobtest::CapturingAppender {
 public:
  HoldingAppender(std::string held, std::function<bool()> release)
      : held_(std::move(held)), release_(std::move(release)) {}

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override {
    CapturingAppender::append(event, pool);
    if (event->getMessage() == held_) kobtest::eventually(release_, 6 * kobtest::kPatience);
  }

 private:
  const std::string held_;
  const std::function<bool()> release_;
};

// Openings of one stored element space at once read its labels once. The
// first opening is held once it has read them, before it goes on, until the
// others have come (each has logged that it reads or that it waits for a
// reading), so that they meet whatever the machine's speed. Every caller
// that stays gets a working category connection, and a reading whose caller
// has left (given up waiting, its connection closed) is kept for those that
// wait and those that come later. While they wait, only the reading holds a
// database connection. (A reading that fails: see
// elementspacecache_test.cpp.)
TEST_P(CategoryOpening, OpeningsAtOnceReadAnElementSpaceOnce) {
  ServiceSession s(GetParam(), L"sharedspaces");
  const auto plan = [](const std::wstring& space) {
    return std::vector<kob::Identifier>{Set(space), Parameter(L"Demand" + space, {space})};
  };
  const std::vector<std::wstring> labels = {L"north", L"south"};
  const struct {
    const char* what;
    std::wstring space;  // also the category's name
    int openings;        // the first, then the others at once
    bool firstLeaves;    // its client gives up and closes its connection
  } cases[] = {
      {"eight at once", L"Regions", 8, false},
      {"the first caller leaves", L"Products", 2, true},
  };
  for (const auto& c : cases) {
    Common::SmartPtr<kob::ICategoryVC> made(
        s.db->CreateCategory(c.space.c_str(), plan(c.space), nullptr));
    CategoryData data(s.service, s.name, c.space);
    data.Labels(c.space, data.Revision(), labels);
  }
  // A service of its own has nothing cached.
  Restarted again(s);
  ASSERT_TRUE(again.db);
  const Common::SmartPtr<ApplicationDBImpl> object = again.service.Database(s.name);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> counted{false};  // the connections held while the reading is held
    const std::string space(c.space.begin(), c.space.end());
    const std::string reading = "Verifying element space " + space;
    const std::string waiting =
        "Waiting for element space " + space + ", which another opening reads";
    kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getTrace());
    const auto arrived = [&] {
      return log.count(kobtest::withMessage(reading)) + log.count(kobtest::withMessage(waiting));
    };
    kobtest::LogCapture read("KOBDB.SetIdentifier", log4cxx::Level::getTrace(),
                             std::make_shared<HoldingAppender>(
                                 "Mapping for element space " + space + " extended with 2 elements",
                                 [&] { return arrived() >= c.openings && counted; }));

    struct Opener {
      std::unique_ptr<CategoryClient> client;
      Common::SmartPtr<kob::IApplicationDB> db;
      Common::SmartPtr<kob::ICategoryVC> category;
      UserError error;
      std::string lost;  // why the call failed without an answer
      std::thread thread;
    };
    std::vector<Opener> openers(c.openings);
    for (std::size_t k = 0; k < openers.size(); ++k) {
      // One that leaves gives up waiting while the service holds its call
      // (its other calls are answered within the wait).
      openers[k].client = std::make_unique<CategoryClient>(
          again.service.Port(), "binary", k == 0 && c.firstLeaves ? kobtest::kPatienceMs : 0);
      openers[k].db = openers[k].client->Open(s.name);
    }
    const auto open = [&](Opener& o) {
      o.thread = std::thread([&o, &c, &plan] {
        try {
          o.error = UserErrorOf([&] {
            o.category = o.db->ConnectToCategory(c.space.c_str(), plan(c.space), nullptr);
          });
        } catch (const std::exception& e) {
          o.lost = e.what();
        }
      });
    };
    open(openers[0]);
    ASSERT_TRUE(kobtest::eventually([&] { return log.count(kobtest::withMessage(reading)) == 1; }));
    if (c.firstLeaves) {
      // It has given up; its client goes away, and its connection closes.
      openers[0].thread.join();
      EXPECT_NE(openers[0].lost, "");
      openers[0].db = nullptr;
      openers[0].client.reset();
    }
    for (std::size_t k = 1; k < openers.size(); ++k) open(openers[k]);
    // The others wait without a database connection: the reading holds the
    // only one leased.
    EXPECT_TRUE(kobtest::eventually([&] { return arrived() >= c.openings; }));
    EXPECT_TRUE(kobtest::eventually([&] { return object->LeasedConnections() == 1; }))
        << object->LeasedConnections() << " connections leased";
    counted = true;
    for (Opener& o : openers)
      if (o.thread.joinable()) o.thread.join();

    for (std::size_t k = c.firstLeaves ? 1 : 0; k < openers.size(); ++k) {
      EXPECT_EQ(openers[k].error.code, 0) << k << ": " << openers[k].error.message;
      EXPECT_EQ(openers[k].lost, "") << k;
      if (openers[k].category) {
        EXPECT_EQ(LabelsOf(*openers[k].db, *openers[k].category, c.space), labels) << k;
      }
    }
    // Later openings find the element space read.
    Common::SmartPtr<kob::ICategoryVC> later(
        again.db->ConnectToCategory(c.space.c_str(), plan(c.space), nullptr));
    EXPECT_EQ(LabelsOf(*again.db, *later, c.space), labels);
    EXPECT_EQ(log.count(kobtest::withMessage(reading)), 1);
    for (Opener& o : openers) {
      o.category = nullptr;
      o.db = nullptr;
    }
  }
}

// Runs a statement on a lease.
void Execute(ApplicationDatabaseRef& lease, const std::wstring& statement) {
  lease->SetCommandText(statement);
  lease->GetCommand()->execute();
}

// Runs a statement on a lease; the first column of its rows.
std::vector<std::wstring> Column(ApplicationDatabaseRef& lease, const std::wstring& statement,
                                 const std::vector<std::wstring>& texts = {}) {
  lease->SetCommandText(statement);
  for (std::size_t k = 0; k < texts.size(); ++k)
    lease->GetCommand()->param(static_cast<int>(k) + 1).setText(texts[k]);
  lease->GetCommand()->execute();
  std::vector<std::wstring> column;
  while (lease->GetCommand()->fetchNext()) column.push_back(lease->GetCommand()->field(1).asText());
  return column;
}

// The data and namespace tables of the database `name` that no definition
// names (its names are short: none is shortened).
std::vector<std::wstring> TablesNamedByNothing(TestService& service, const std::wstring& name) {
  ApplicationDatabaseRef lease(service.Database(name)->GetDatabaseConnection());
  std::set<std::wstring> named;
  for (const std::wstring& table :
       Column(lease,
              L"select name from " + lease->QualifiedTableName(L"revdatadef") + L" where idx <= 0"))
    named.insert(table);
  for (const std::wstring& space :
       Column(lease, L"select elementSpace from " + lease->QualifiedTableName(L"revdatadef") +
                         L" where idx > 0"))
    named.insert(L"ns_" + space);
  const std::vector<std::wstring> tables =
      service.GetBackend() == Backend::SQLite
          ? Column(lease, L"select name from sqlite_master where type = 'table'")
          : Column(lease,
                   L"select table_name from information_schema.tables where table_schema = :1",
                   {lease->SchemaName()});
  std::vector<std::wstring> unnamed;
  for (const std::wstring& table : tables)
    if ((table.rfind(L"data_", 0) == 0 || table.rfind(L"ns_", 0) == 0) && !named.count(table))
      unnamed.push_back(table);
  std::sort(unnamed.begin(), unnamed.end());
  return unnamed;
}

std::string Narrow(const std::vector<std::wstring>& texts) {
  std::string text;
  for (const std::wstring& t : texts) text += std::string(t.begin(), t.end()) + " ";
  return text;
}

// A creation that fails after it made an element space (and numbered a
// default label in a cached one) leaves neither behind, nor a table named by
// nothing; the next creation makes them again and numbers labels as the
// database does.
TEST_P(CategoryOpening, AFailedCreationLeavesNoElementSpaceOrLabelBehind) {
  ServiceSession s(GetParam(), L"failed");
  Common::SmartPtr<kob::ICategoryVC> base(s.db->CreateCategory(
      L"base", {Set(L"Colors"), Indexed(L"x_y", {Domain(L"k", L"Count", true)}, L"double")},
      nullptr));
  kob::Identifier paint = Parameter(L"Paint", {L"Walls"}, L"integer");
  paint.elementRange = Domain(L"Color", L"Colors");
  paint.defaultValue = L"red";
  const kob::Identifier clash = Indexed(L"x:y", {Domain(L"k", L"Count", true)}, L"double");

  const UserError failed = UserErrorOf([&] {
    s.db->CreateCategory(L"second", {Set(L"Walls"), paint, clash}, nullptr);
  });
  EXPECT_EQ(failed.code, 2120);
  EXPECT_EQ(s.db->GetCategoryByName(L"second").id, 0);

  Common::SmartPtr<kob::ICategoryVC> second(
      s.db->CreateCategory(L"second", {Set(L"Walls"), paint}, nullptr));
  ASSERT_TRUE(second);
  const std::vector<kob::Revision> system = SystemRevisions(*s.db);
  const int revision = system.back().branchRev.rev;
  // On MariaDB every CREATE commits: the failed call's revision stays, and
  // so did the tables it made and the definition of Walls, which no category
  // names; the next call removed them before it made its own.
  const bool keptByCreate = GetParam() == Backend::MySQL;
  ASSERT_EQ(system.size(), keptByCreate ? 3u : 2u);
  EXPECT_EQ(Content(s.db->GetCategoryByName(L"second")),
            (std::vector<std::wstring>{Table(L"Paint", revision), Table(L"Walls", revision)}));
  EXPECT_EQ(TablesNamedByNothing(s.service, s.name), std::vector<std::wstring>{});
  // The labels added now get the numbers the database holds for them.
  CategoryData data(s.service, s.name, L"base");
  const int labelled = data.Revision();
  const std::vector<int> numbers = data.Labels(L"Colors", labelled, {L"red", L"blue"});
  const std::vector<int> north = data.Labels(L"Walls", labelled, {L"north"});
  History& history = data.Of();
  const std::wstring colors = history.Table(L"ns_Colors");
  EXPECT_EQ(history.Count(L"ns_Colors"), 2);
  EXPECT_EQ(history.Count(L"ns_Colors", L"name_nc = 'red' and id = " + std::to_wstring(numbers[0])),
            1);
  EXPECT_EQ(
      history.Count(L"ns_Colors", L"name_nc = 'blue' and id = " + std::to_wstring(numbers[1])), 1);
  EXPECT_EQ(history.Count(L"ns_Walls", L"name_nc = 'north' and id = " + std::to_wstring(north[0])),
            1);
  // And a client connecting finds the category whole.
  Common::SmartPtr<kob::ICategoryVC> connected(
      s.db->ConnectToCategory(L"second", {Set(L"Walls"), paint}, nullptr));
  EXPECT_TRUE(connected);
}

// --- A creation that dies part-way ------------------------------------------

// A creation whose database session ends while it makes its tables, as when
// its process is killed: here the server ends it once the creation waits to
// write the definition of its first table (the test holds back writers of
// the definitions). On PostgreSQL its transaction takes back all it made. On
// MariaDB every table it made committed what came before, and the tables
// whose definitions had not been written stay, named by nothing; the next
// creation, of another process or this one, drops them once it holds the
// category lock. The dead creation's system revision stays there too (its
// first table committed it), and the next creation adds its own.
TEST_P(CategoryOpening, ACreationWhoseSessionEndsLeavesNoTableNamedByNothing) {
  if (GetParam() == Backend::SQLite)
    GTEST_SKIP() << "an SQLite session cannot be ended from outside";
  const bool postgres = GetParam() == Backend::PostgreSQL;
  kobtest::LogCapture log("KOBDB.ApplicationDB", log4cxx::Level::getWarn());
  ServiceSession s(GetParam(), L"ended");
  const Common::SmartPtr<ApplicationDBImpl> held = s.service.Database(s.name);
  ApplicationDBImpl& object = *held;
  const std::vector<kob::Identifier> declared = {Set(L"S"), Parameter(L"Demand", {L"S"})};

  UserError ended;
  {
    ApplicationDatabaseRef holder(object.GetDatabaseConnection());
    const std::wstring revdatadef = holder->QualifiedTableName(L"revdatadef");
    ASSERT_EQ(holder->BeginTransaction(), 1);
    // Readers pass; a writer of a definition waits.
    if (postgres)
      Execute(holder, L"lock table " + revdatadef + L" in share mode");
    else
      Column(holder, L"select id from " + revdatadef + L" lock in share mode");
    std::thread creation(
        [&] { ended = UserErrorOf([&] { s.db->CreateCategory(L"k", declared, nullptr); }); });
    ApplicationDatabaseRef watcher(object.GetDatabaseConnection());
    const std::wstring waiting =
        postgres ? L"select pid from pg_stat_activity where wait_event_type = 'Lock' and "
                   L"query like 'insert into %revdatadef%' and query like :1"
                 : L"select id from information_schema.processlist where info like "
                   L"'insert into %revdatadef%' and info like :1";
    const std::wstring mine = L"%" + holder->SchemaName() + L"%";
    std::vector<std::wstring> session;
    const bool reached =
        kobtest::eventually([&] { return !(session = Column(watcher, waiting, {mine})).empty(); },
                            std::chrono::seconds(120));
    if (reached) {
      if (postgres)
        Column(watcher, L"select pg_terminate_backend(" + session[0] + L")");
      else
        Execute(watcher, L"kill " + session[0]);
    }
    holder->RollbackTransaction();
    creation.join();
    ASSERT_TRUE(reached) << "the creation never came to write a definition";
  }
  EXPECT_EQ(ended.code, 2110) << Narrow({ended.message});
  EXPECT_EQ(s.db->GetCategoryByName(L"k").id, 0);
  // What the dead creation left named by nothing: its element space's
  // tables, made but not yet defined.
  const std::vector<kob::Revision> before = SystemRevisions(*s.db);
  ASSERT_EQ(before.size(), postgres ? 0u : 1u);
  const std::vector<std::wstring> left =
      postgres ? std::vector<std::wstring>{}
               : std::vector<std::wstring>{L"data_S_" + std::to_wstring(before[0].branchRev.rev),
                                           L"ns_S"};
  EXPECT_EQ(TablesNamedByNothing(s.service, s.name), left);

  Common::SmartPtr<kob::ICategoryVC> made(s.db->CreateCategory(L"k", declared, nullptr));
  ASSERT_TRUE(made);
  EXPECT_EQ(TablesNamedByNothing(s.service, s.name), std::vector<std::wstring>{});
  EXPECT_EQ(log.count(kobtest::startingWith("Dropped table ")), postgres ? 0 : 2);
  std::vector<std::wstring> creations;
  for (const kob::Revision& revision : SystemRevisions(*s.db))
    creations.push_back(revision.info.comment);
  EXPECT_EQ(creations.size(), postgres ? 1u : 2u) << Narrow(creations);
  for (const std::wstring& comment : creations) EXPECT_EQ(comment, L"Creating category k");

  // The category is whole: its tables take labels and values.
  const int created = SystemRevisions(*s.db).back().branchRev.rev;
  CategoryData data(s.service, s.name, L"k");
  const int revision = data.Revision();
  const std::vector<int> labelled = data.Labels(L"S", revision, {L"x"});
  data.Doubles(declared[1], revision, {labelled.at(0)}, {1.5});
  EXPECT_EQ(data.Of().Count(L"data_Demand_" + std::to_wstring(created)), 1);
  EXPECT_EQ(data.Of().Count(L"ns_S"), 1);
}

// A database error in a step of creation, connection or pull preparation
// becomes that step's code with the step's own words; the database's text
// (a trigger's, a missing table's) goes to the log, never to the client.
// Each case breaks the database a little more.
TEST_P(CategoryOpening, DatabaseErrorsBecomeTheCodesOfTheirSteps) {
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getWarn());
  ServiceSession s(GetParam(), L"dberrors");
  kob::Identifier paint = Parameter(L"Paint", {L"Walls"}, L"integer");
  paint.elementRange = Domain(L"Color", L"Colors");
  paint.defaultValue = L"red";
  const kob::Identifier total = Indexed(L"Total", {}, L"double");
  Common::SmartPtr<kob::ICategoryVC> plan(
      s.db->CreateCategory(L"plan", {Set(L"Colors"), Set(L"Walls"), paint}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> sums(s.db->CreateCategory(L"sums", {total}, nullptr));
  History history(s.service, s.name);
  const auto drop = [&](const std::wstring& table) {
    history.Exec(L"drop table " + history.Table(table) +
                 (GetParam() == Backend::PostgreSQL ? L" cascade" : L""));
  };
  // Refuses every new row of catmap, or lets them in again.
  const std::wstring catmap = history.Table(L"catmap"), refuse = history.Table(L"refuse_rows");
  const auto refuseContent = [&](bool refusing) {
    switch (GetParam()) {
      case Backend::PostgreSQL:
        if (!refusing) return history.Exec(L"drop trigger refuse_rows on " + catmap);
        history.Exec(L"create function " + refuse +
                     L"() returns trigger language plpgsql as "
                     L"$$ begin raise exception 'rows refused'; end $$");
        return history.Exec(L"create trigger refuse_rows before insert on " + catmap +
                            L" for each row execute function " + refuse + L"()");
      case Backend::MySQL:
        if (!refusing) return history.Exec(L"drop trigger " + refuse);
        return history.Exec(
            L"create trigger " + refuse + L" before insert on " + catmap +
            L" for each row signal sqlstate '45000' set message_text = 'rows refused'");
      default:
        if (!refusing) return history.Exec(L"drop trigger refuse_rows");
        return history.Exec(L"create trigger refuse_rows before insert on " + catmap +
                            L" begin select raise(abort, 'rows refused'); end");
    }
  };
  kob::Identifier green = paint, blue = paint;
  green.defaultValue = L"green";
  blue.defaultValue = L"blue";

  const struct {
    const char* what;
    std::function<void()> breakIt;
    std::function<void()> call;
    int code;
    std::string message;
    std::string logged;  // in the logged database text; empty: any text
  } cases[] = {
      {"the content is refused", [&] { refuseContent(true); },
       [&] { s.db->CreateCategory(L"third", {Set(L"Roads")}, nullptr); }, 2121,
       "Cannot write category third", "rows refused"},
      {"a default label cannot be added", [&] { refuseContent(false), drop(L"ns_Colors"); },
       [&] {
         s.db->CreateCategory(L"second", {Set(L"Walls"), green}, nullptr);
       },
       2119, "Cannot number the default value of identifier Paint", "ns_Colors"},
      {"a default label cannot be added, connecting", [] {},
       [&] {
         s.db->ConnectToCategory(L"plan", {Set(L"Walls"), blue}, nullptr);
       },
       2149, "Cannot number the default value of identifier Paint", "ns_Colors"},
      {"the changes cannot be read", [&] { drop(L"revdatamap"); },
       [&] { plan->PreparePullChangeSet(Range(2, 0, 100), false); }, 3010,
       "Cannot read the element spaces changed on branch 2", "revdatamap"},
      {"an element space's definition cannot be read", [&] { drop(L"revdatadef"); },
       [&] { s.db->CreateCategory(L"fourth", {Set(L"Lakes")}, nullptr); }, 2110,
       "Cannot verify element space Lakes", "revdatadef"},
  };
  for (const auto& c : cases) {
    c.breakIt();
    const kobtest::LineFilter step = kobtest::atLevel("WARN").startingWith(c.message + ": ");
    const int before = log.count(step);
    const UserError error = UserErrorOf(c.call);
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_EQ(std::string(error.message.begin(), error.message.end()), c.message) << c.what;
    // The database's own text is logged after the step's words, one line.
    const std::vector<std::string> logged = log.messages(step);
    ASSERT_EQ(logged.size(), before + 1u) << c.what;
    EXPECT_NE(logged.back().find(c.logged), std::string::npos) << c.what << ": " << logged.back();
    EXPECT_EQ(logged.back().find('\n'), std::string::npos) << c.what;
  }

  // A service of its own has none of the element spaces cached: they are
  // verified, and the definitions cannot be read.
  Restarted again(s);
  ASSERT_TRUE(again.db);
  kob::IApplicationDB* db = again.db.get();
  const UserError colors =
      UserErrorOf([&] { db->ConnectToCategory(L"plan", {Set(L"Colors")}, nullptr); });
  EXPECT_EQ(colors.code, 2140);
  EXPECT_EQ(colors.message, L"Cannot verify element space Colors");
  const UserError totals = UserErrorOf([&] { db->ConnectToCategory(L"sums", {total}, nullptr); });
  EXPECT_EQ(totals.code, 2150);
  EXPECT_EQ(totals.message, L"Cannot verify identifier Total");
}

// Only the connection that opened a category connection may call it; the
// others get the answer for an unknown object, and the owner goes on.
TEST_P(CategoryConnection, AnswersOnlyTheConnectionThatOpenedIt) {
  ServiceSession s(GetParam(), L"owned");
  Common::SmartPtr<kob::ICategoryVC> plan(
      s.db->CreateCategory(L"plan", Plan(), s.client.Callback()));

  KobClient other(s.service.Port());
  Common::SmartPtr<ZUVI::IRemoteObject> forged(other.Core()->uri2object(
      (other.Uri() + "?" + std::to_string(plan->getId())).c_str(), nullptr));
  Common::SmartPtr<kob::ICategoryVC> stolen(kob::CategoryVCStub::create(forged.get()));
  kob::BranchRange range;
  range.branch = 2;
  const std::vector<std::function<void()>> calls = {
      [&] { stolen->GetCategoryInfo(); },
      [&] { stolen->PreparePullChangeSet(range, false); },
      [&] { stolen->PullNextChanges(L"plan-PullChangeSet-0"); },
      [&] { stolen->GetValueLog(Set(L"Regions"), {1}, range); },
      [&] { stolen->heartbeat(); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "the call of another connection was served";
    } catch (const ZUVI::RemoteNullPointerException& e) {
      EXPECT_STREQ(e.what(), "object no longer exists");
    }
  }
  EXPECT_NO_THROW(plan->heartbeat());
  EXPECT_FALSE(plan->PreparePullChangeSet(range, false).empty());
}

// Rights are read at every test of a branch, with the token the opening
// connection holds at that moment.
TEST_P(CategoryConnection, RightsAreReadAtEveryBranchTest) {
  ServiceSession s(GetParam(), L"rights");
  Common::SmartPtr<kob::ICategoryVC> plan(s.db->CreateCategory(L"plan", Plan(), nullptr));
  kob::BranchRange range;
  range.branch = 2;
  const std::wstring first = plan->PreparePullChangeSet(range, false);

  s.service.RestrictEveryone(s.name, 0x1 | 0x8);  // role 4 keeps every right
  const UserError refused = UserErrorOf([&] { plan->PreparePullChangeSet(range, false); });
  EXPECT_EQ(refused.code, 3031);
  EXPECT_EQ(refused.message, L"User has no read permission on branch 2");
  // The refused prepare left the pull in progress alone.
  EXPECT_TRUE(plan->PullNextChanges(first.c_str()).final);

  ASSERT_TRUE(s.db->Authenticate(s.service.Token(s.name, {4})));
  EXPECT_FALSE(plan->PreparePullChangeSet(range, false).empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, CategoryOpening, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, CategoryConnection, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
