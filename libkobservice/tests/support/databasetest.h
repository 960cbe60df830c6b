// Test support: a test over every back end with one application database
// open over a client of a started test service, and its history builder.
#ifndef LIBKOBSERVICE_TESTS_SUPPORT_DATABASETEST_H_
#define LIBKOBSERVICE_TESTS_SUPPORT_DATABASETEST_H_

#include <memory>
#include <string>

#include "common/smartptr.h"
#include "history.h"
#include "kobclient.h"
#include "kobinterface/applicationdb.h"
#include "testservice.h"

namespace kobservicetest {

class DatabaseTest : public ServiceTest {
 protected:
  // Starts a service on the test's back end and opens the database `base`
  // (made unique on the servers) over a client; call it under
  // ASSERT_NO_FATAL_FAILURE.
  void Open(const std::wstring& base);

  // Declared in the order they are made: the last goes first.
  std::unique_ptr<TestService> service;
  std::unique_ptr<KobClient> client;
  std::wstring name;
  Common::SmartPtr<kob::IApplicationDB> db;
  std::unique_ptr<History> history;
};

}  // namespace kobservicetest

#endif  // LIBKOBSERVICE_TESTS_SUPPORT_DATABASETEST_H_
