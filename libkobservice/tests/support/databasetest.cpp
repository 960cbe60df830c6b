// Test support: see databasetest.h.
#include "databasetest.h"

namespace kobservicetest {

void DatabaseTest::Open(const std::wstring& base) {
  service = std::make_unique<TestService>(GetParam());
  // A failed ASSERT_TRUE returns from Open at once, leaving later members empty; each step needs
  // the one before it.
  ASSERT_TRUE(service->Start());
  client = std::make_unique<KobClient>(service->Port());
  name = service->Name(base);
  db = client->Open(name);
  ASSERT_TRUE(db);
  history = std::make_unique<History>(*service, name);
}

}  // namespace kobservicetest
