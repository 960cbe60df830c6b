// The per-connection token entries.
#include "connectiontokens.h"

// The caller must hold mutex_, as Find and Store do. A hit returns the existing token. Only on a
// miss are entries whose connection is no longer open swept out, before a fresh default token is
// added for this connection.
ConnectionTokens::Entry& ConnectionTokens::Locate(ZUVI::IConnection* connection) {
  auto found = entries_.find(connection);
  if (found != entries_.end()) return found->second.token;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.connection->isOpen())
      ++it;
    else
      it = entries_.erase(it);
  }
  Held& held = entries_[connection];
  held.connection = connection;
  held.token = std::make_shared<kob::UserAuthenticationToken>();
  return held.token;
}

// The Entry is returned by value, so the caller keeps it after the lock is released.
ConnectionTokens::Entry ConnectionTokens::Find(ZUVI::IConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Locate(connection);
}

void ConnectionTokens::Store(ZUVI::IConnection* connection,
                             const kob::UserAuthenticationToken& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fields are written into the shared token itself, so every holder of this Entry sees the new
  // values.
  Entry& entry = Locate(connection);
  entry->user = token.user;
  entry->roles = token.roles;
  entry->expiration = token.expiration;
  entry->tokenHash = token.tokenHash;
}

kob::UserAuthenticationToken ConnectionTokens::Read(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is taken under the lock, so a concurrent Store cannot change fields halfway through
  // the read.
  return *entry;
}

std::size_t ConnectionTokens::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
