// The per-connection token entries.
#include "appdb/connectiontokens.h"

#include <utility>

void ConnectionTokens::EraseClosedLocked(std::vector<Held>& erased) {
  // Closed entries are moved into `erased` rather than destroyed, so the connection references are
  // released only after the caller lets go of the lock.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.connection->isOpen()) {
      ++it;
    } else {
      erased.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
  }
}

void ConnectionTokens::EraseClosed() {
  std::vector<Held> erased;  // released after the lock
  // Declared before the guard, so `erased` is destroyed after the lock is released.
  std::lock_guard<std::mutex> lock(mutex_);
  EraseClosedLocked(erased);
}

ConnectionTokens::Entry& ConnectionTokens::Locate(ZUVI::IConnection* connection,
                                                  std::vector<Held>& erased) {
  auto found = entries_.find(connection);
  // An existing entry returns without a sweep; closed entries are swept only when an entry is
  // made.
  if (found != entries_.end()) return found->second.token;
  EraseClosedLocked(erased);
  Held& held = entries_[connection];
  held.connection = connection;
  // A new entry starts with a default-constructed token.
  held.token = std::make_shared<kob::UserAuthenticationToken>();
  return held.token;
}

ConnectionTokens::Entry ConnectionTokens::Find(ZUVI::IConnection* connection) {
  std::vector<Held> erased;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  return Locate(connection, erased);
}

void ConnectionTokens::Store(ZUVI::IConnection* connection,
                             const kob::UserAuthenticationToken& token) {
  std::vector<Held> erased;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = Locate(connection, erased);
  // The fields of the shared token are overwritten in place, so every holder of this Entry sees
  // the new login through Read.
  entry->user = token.user;
  entry->roles = token.roles;
  entry->expiration = token.expiration;
  entry->tokenHash = token.tokenHash;
}

kob::UserAuthenticationToken ConnectionTokens::Read(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under the lock because Store writes into the same object.
  return *entry;
}

std::size_t ConnectionTokens::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
