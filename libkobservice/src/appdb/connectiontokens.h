// ConnectionTokens: the user token each client connection of one application
// database presented last with success.
//
// Entries are keyed by the connection's identity: the map holds a counted
// reference to the ZUVI::IConnection, so its address cannot be reused by a
// later connection while the entry exists, and a new connection never finds
// an earlier one's login. Entries of connections that report themselves
// closed are erased whenever an entry is made, and by EraseClosed. An entry's token is a shared
// object: category connections keep it and read a copy under this object's
// lock, so a later Authenticate on the same connection reaches them.
#ifndef LIBKOBSERVICE_SRC_APPDB_CONNECTIONTOKENS_H_
#define LIBKOBSERVICE_SRC_APPDB_CONNECTIONTOKENS_H_

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/smartptr.h"
#include "kobinterface/kobrecords.h"
#include "zuvi/connection.h"

class ConnectionTokens {
 public:
  using Entry = std::shared_ptr<kob::UserAuthenticationToken>;

  // The entry of the connection, made with the empty token when there is
  // none.
  Entry Find(ZUVI::IConnection* connection);

  // Stores the token as the connection's: a new entry, or the existing
  // entry's fields overwritten.
  void Store(ZUVI::IConnection* connection, const kob::UserAuthenticationToken& token);

  // Erases the entries of connections that report themselves closed.
  void EraseClosed();

  // A copy of an entry's token.
  kob::UserAuthenticationToken Read(const Entry& entry);

  // The number of entries (closed connections not yet erased included).
  std::size_t Size();

 private:
  struct Held {
    Common::SmartPtr<ZUVI::IConnection> connection;
    Entry token;
  };

  // The connection's entry, made when missing (erasing closed ones into
  // `erased`, for the caller to release after the lock). Lock held.
  Entry& Locate(ZUVI::IConnection* connection, std::vector<Held>& erased);
  // Moves the entries of closed connections into `erased`. Lock held.
  void EraseClosedLocked(std::vector<Held>& erased);

  std::mutex mutex_;
  std::map<ZUVI::IConnection*, Held> entries_;
};

#endif  // LIBKOBSERVICE_SRC_APPDB_CONNECTIONTOKENS_H_
