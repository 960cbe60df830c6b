// Test client of the service: a remote-invocation core of its own that
// speaks one encoding to the service's port, finds the root object by its
// name "KOBService" and opens application databases through it. Also the
// tokens a client presents, and the check for a call's user error.
#ifndef LIBKOBSERVICE_TESTS_SUPPORT_KOBCLIENT_H_
#define LIBKOBSERVICE_TESTS_SUPPORT_KOBCLIENT_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "kobinterface/applicationdb.h"
#include "kobinterface/kob.h"
#include "kobinterface/kobrecords.h"
#include "zuvi/core.h"
#include "zuvi/remoteobject.h"

namespace kobservicetest {

// What a test client waits for a reply unless a case says otherwise: far
// beyond the library's default of 5 s, which a call of the service may take
// on a loaded machine or a sanitized run; a call that takes longer hangs.
inline constexpr int kPatientInvocationTimeout = 60000;

class KobClient {
 public:
  // A client of the service listening on 127.0.0.1:`port`, speaking
  // `encoding` ("binary" or "json"), waiting at most `invocationTimeout`
  // milliseconds for a reply (0: kPatientInvocationTimeout).
  explicit KobClient(int port, const std::string& encoding = "binary", int invocationTimeout = 0);
  ~KobClient();
  KobClient(const KobClient&) = delete;
  KobClient& operator=(const KobClient&) = delete;

  // The root object, looked up by name in the service's object store; null
  // when the name is not registered.
  Common::SmartPtr<kob::IKOB> Root();
  // The object registered as `name` in the service's object store, for the
  // stub of its interface; null when the name is not registered.
  Common::SmartPtr<ZUVI::IRemoteObject> Named(const char* name);
  // Root()->ConnectToApplicationDatabase(name).
  Common::SmartPtr<kob::IApplicationDB> Open(const std::wstring& name);

  ZUVI::ICore* Core() { return core.get(); }
  const std::string& Uri() const { return uri; }

 private:
  Common::SmartPtr<ZUVI::ICore> core;
  std::string uri;
};

// The marker words the test services are configured with.
inline constexpr std::array<std::uint32_t, 5> kTestMarkers = {1, 2, 3, 4, 5};
// Their text in "KOBConfig.xml".
inline constexpr const char* kTestMarkersText = "1 2 3 4 5";

// A token whose digest matches `identification` under the test markers.
kob::UserAuthenticationToken MakeToken(const std::wstring& identification, const std::wstring& user,
                                       const std::vector<std::int32_t>& roles,
                                       std::int32_t expiration);

// Seconds since 1970-01-01 UTC.
std::int64_t Now();

// Runs `call`; when it throws ZUVI::UserException, returns its code and
// wide message; otherwise a code of 0.
struct UserError {
  int code = 0;
  std::wstring message;
};
UserError UserErrorOf(const std::function<void()>& call);

}  // namespace kobservicetest

#endif  // LIBKOBSERVICE_TESTS_SUPPORT_KOBCLIENT_H_
