// Credentials in connect strings are masked before they are shown.
#include <string>

#include <gtest/gtest.h>

#include "appdb/connectstringmask.h"

namespace {

// Each case pairs a connect string with exactly what masking must produce; strings without
// credentials come back unchanged.
TEST(ConnectStringMask, CredentialsAreReplaced) {
  struct Case {
    const wchar_t* given;
    const wchar_t* shown;
  };
  // Covered forms: space-separated key=value (key matched whole and in any case, quoted values
  // with escapes), semicolon-separated key=value with braced values where "}}" stands for "}", and
  // URLs with a password in the user part or the query.
  const Case cases[] = {
      {L"db.example:5432@kob", L"db.example:5432@kob"},
      {L"/var/lib/kob/Plan.zeltodb", L"/var/lib/kob/Plan.zeltodb"},
      {L"host=db dbname=kob user=k password=s3cret", L"host=db dbname=kob user=k password=***"},
      {L"host=db password = 's3 \\' cret' dbname=kob", L"host=db password = *** dbname=kob"},
      {L"PASSWORD=x host=db", L"PASSWORD=*** host=db"},
      {L"host=db mypassword=x", L"host=db mypassword=x"},
      {L"Driver={ODBC};Server=db;Uid=k;Pwd=my secret;Database=kob",
       L"Driver={ODBC};Server=db;Uid=k;Pwd=***;Database=kob"},
      {L"Server=db;PWD={a;b}}c};Uid=k", L"Server=db;PWD=***;Uid=k"},
      {L"Server=db;Password=x", L"Server=db;Password=***"},
      {L"postgresql://k:s3cret@db:5432/kob", L"postgresql://k:***@db:5432/kob"},
      {L"postgresql://k@db/kob", L"postgresql://k@db/kob"},
      {L"postgresql://db/kob?password=x&sslmode=require",
       L"postgresql://db/kob?password=***&sslmode=require"},
  };
  // EXPECT_EQ, unlike ASSERT_EQ, goes on after a mismatch, so every failing case is reported.
  for (const Case& c : cases) EXPECT_EQ(MaskConnectString(c.given), c.shown);
}

}  // namespace
