// Authenticate: the user token's digest, expiry and access right, and the
// token kept for the calling connection.
#include <chrono>
#include <cstdint>
#include <string>

#include <log4cxx/logger.h>

#include "appdb/applicationdatabaseref.h"
#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "common/logtext.h"
#include "kobinterface/errorcodes.h"
#include "libkobservice/tokenhash.h"
#include "zuvi/exception.h"
#include "zuvi/remoteinvocationcontext.h"

using applicationdb::Logger;
using applicationdb::Refuse;

bool ApplicationDBImpl::Authenticate(const kob::UserAuthenticationToken& token) {
  if (Logger()->isInfoEnabled()) {
    std::wstring roles;
    for (std::int32_t role : token.roles) roles += std::to_wstring(role) + L" ";
    LOG4CXX_INFO(Logger(), L"Authenticating user " << Common::logText(token.user)
                                                   << L" with roles=( " << roles
                                                   << L") for database " << databaseName);
  }
  ApplicationDatabaseRef lease(GetDatabaseConnection());

  std::wstring identification;
  const bool read = lease->GetValue(L"identification", identification);
  lease->getErrorMessage();  // a failed read leaves no text behind
  // The database deleted since this object read it, or made again, whose
  // tokens are for the object the next open makes: answered as after a
  // deletion here, whatever the token.
  if (read ? identification != parts->Creation() : parts->CreationGone(*lease)) parts->RefuseGone();
  // Role 0 covers every profile row, and every forged extension of a
  // digest holds a zero word: a token with it is never valid.
  bool valid = read;
  for (std::int32_t role : token.roles)
    if (role == 0) valid = false;
  if (valid) {
    const std::wstring expected =
        ComputeTokenHash(identification, token, Config().tokenMarkers.words);
    valid = TokenHashEquals(expected, token.tokenHash);
  }
  if (!valid) Refuse(kob::error::kInvalidToken, L"Authentication failed because of invalid token");

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (static_cast<std::int64_t>(token.expiration) < now)
    Refuse(kob::error::kExpiredToken, L"Authentication failed because of expired token");

  if (!(lease->PermissionsGranted(1, 1, token, parts->Creation()) & kAccessRight))
    Refuse(kob::error::kAccessNotPermitted,
           L"User has no permission to access database " + databaseName);

  if (ZUVI::IRemoteInvocationContext* context = ZUVI::IRemoteInvocationContext::current())
    if (ZUVI::IConnection* connection = context->getConnection()) tokens.Store(connection, token);
  return true;
}
