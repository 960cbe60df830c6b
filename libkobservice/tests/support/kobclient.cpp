// The test client.
#include "kobclient.h"

#include <chrono>

#include "libkobservice/tokenhash.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"

namespace kobservicetest {

// A value of 0 or below selects kPatientInvocationTimeout. Each encoding flag is set only on an
// exact match, so any string other than "binary" or "json" allows neither.
KobClient::KobClient(int port, const std::string& encoding, int invocationTimeout)
    : uri("tcp://127.0.0.1:" + std::to_string(port)) {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setDispatcherThreads(1);
  config->setInvocationTimeout(invocationTimeout > 0 ? invocationTimeout
                                                    : kPatientInvocationTimeout);
  config->setBinaryAllowed(encoding == "binary");
  config->setJSONAllowed(encoding == "json");
  core = ZUVI::ICore::createInstance(nullptr, config.get());
}

// Shuts the client's own core down with the value false when the client is dropped.
KobClient::~KobClient() { core->shutdown(false); }

// The stub is created over whatever Named returns for "KOBService".
Common::SmartPtr<kob::IKOB> KobClient::Root() {
  return Common::SmartPtr<kob::IKOB>(kob::KOBStub::create(Named("KOBService").get()));
}

// The registry of the service's uri is fetched anew on each lookup.
Common::SmartPtr<ZUVI::IRemoteObject> KobClient::Named(const char* name) {
  Common::SmartPtr<ZUVI::IObjectRegister> registry(
      core->getRemoteObjectRegister(uri.c_str(), nullptr));
  return Common::SmartPtr<ZUVI::IRemoteObject>(registry->lookupRemoteObject(name));
}

Common::SmartPtr<kob::IApplicationDB> KobClient::Open(const std::wstring& name) {
  return Common::SmartPtr<kob::IApplicationDB>(Root()->ConnectToApplicationDatabase(name.c_str()));
}

// The token is filled in before ComputeTokenHash reads it, together with `identification` and
// kTestMarkers, the same words written into the service's configuration.
kob::UserAuthenticationToken MakeToken(const std::wstring& identification, const std::wstring& user,
                                       const std::vector<std::int32_t>& roles,
                                       std::int32_t expiration) {
  kob::UserAuthenticationToken token;
  token.user = user;
  token.roles = roles;
  token.expiration = expiration;
  token.tokenHash = ComputeTokenHash(identification, token, kTestMarkers);
  return token;
}

// Seconds since the epoch, read from the system clock.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only ZUVI::UserException is caught; any other exception goes on to the test. A call that returns
// normally leaves code 0 and an empty message.
UserError UserErrorOf(const std::function<void()>& call) {
  UserError error;
  try {
    call();
  } catch (const ZUVI::UserException& e) {
    error.code = e.getErrorCode();
    error.message = e.whatW();
  }
  return error;
}

}  // namespace kobservicetest
