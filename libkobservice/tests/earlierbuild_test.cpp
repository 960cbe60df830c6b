// A MariaDB application database made by an earlier build, whose data and
// namespace tables carry a foreign key to rev that this build's tables do
// without (every writer of rev locks each table that references it): the
// service drops them while it keeps the database open, not only when it
// opens it, so a database busy at its opening loses them all the same.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "appdb/applicationdatabaseref.h"
#include "categorydata.h"
#include "childprogram.h"
#include "kobclient.h"
#include "testing/eventually.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

// The foreign keys to rev of the tables named `like` of that database.
long ForeignKeysToRev(TestService& service, const std::wstring& name, const std::wstring& like) {
  const std::wstring schema = [&] {
    ApplicationDatabaseRef lease(service.Database(name)->GetDatabaseConnection());
    return lease->GetSchema();
  }();
  return service.Number(name, L"select count(*) from information_schema.referential_constraints "
                              L"where constraint_schema = '" + schema +
                              L"' and referenced_table_name = 'rev' and table_name like '" +
                              like + L"'");
}

TEST(EarlierBuildDatabase, ForeignKeysToRevThatABusyOpeningLeftGoWhileTheServiceKeepsItOpen) {
  if (!Available(Backend::MySQL)) GTEST_SKIP() << "KOB_TEST_MYSQL is not set";
  ServiceSession s(Backend::MySQL, L"earlier");
  // Tables of the layer's making as an earlier build made them.
  const std::wstring integer = [&] {
    ApplicationDatabaseRef lease(s.service.Database(s.name)->GetDatabaseConnection());
    return lease->IntegerType();
  }();
  for (const wchar_t* table : {L"ns_Old", L"data_Old_1", L"data_OldValues_1"})
    s.service.Exec(s.name, L"create table " + s.service.Table(s.name, table) + L" (revid " +
                               integer + L" not null, foreign key (revid) references " +
                               s.service.Table(s.name, L"rev") + L"(id))");
  const std::wstring old = L"%Old%";
  ASSERT_EQ(ForeignKeysToRev(s.service, s.name, old), 3);

  // A transaction that wrote rev holds every table that references rev:
  // another service process opening the database meanwhile drops none.
  ApplicationDatabaseRef writer(s.service.Database(s.name)->GetDatabaseConnection());
  ASSERT_EQ(writer->BeginTransaction(), 1);
  writer->SetCommandText(L"insert into " + s.service.Table(s.name, L"rev") +
                         L" (branchid) values (2)");
  writer->GetCommand()->execute();
  ServiceProcess other(KOBSERVICE_COMMITSERVER, s.service.Directory());
  ASSERT_GT(other.Port(), 0);
  KobClient client(other.Port());
  ASSERT_TRUE(client.Open(s.name));
  EXPECT_EQ(ForeignKeysToRev(s.service, s.name, old), 3);

  // Once it has ended, that process drops them while it keeps the database
  // open, with no client calling.
  ASSERT_EQ(writer->RollbackTransaction(), 1);
  writer.Release();
  EXPECT_EQ(kobtest::awaitValue([&] { return ForeignKeysToRev(s.service, s.name, old); },
                                [](long left) { return left == 0; }, std::chrono::minutes(2)),
            0);
  // The fixed tables keep theirs.
  EXPECT_GT(ForeignKeysToRev(s.service, s.name, L"%"), 0);
}

}  // namespace
}  // namespace kobservicetest
