// ElementSpaceCache: the element spaces of one application database, shared
// by all its categories and category connections.
//
// One SetIdentifier per element space name, made by the first category
// creation or connection that needs it and kept while the application
// database object lives. Beside each object the cache keeps the category the
// element space is linked to (its containing category, empty until linked),
// which the pull reads to pick the revision of an active-set table.
//
// A creation publishes the element spaces it made, and a creation or
// connection the links it sets, only once its work stands (after the commit,
// after the verification), so a call that fails leaves the links and what a
// creation made as it found them. Two calls that make the same element space
// at once publish one object: the second gets the first one's back and uses
// it.
//
// A stored element space that is not cached yet is read once however many
// category connections ask for it at once (Read): the first reads its labels
// and publishes the object as soon as it is read, whether or not its
// caller's opening goes on to stand or its caller is still there (the object
// is what the database holds, committed), so a reading is never done again
// for nothing; the others wait for that reading, holding no database
// connection, and take its object. A reading that fails publishes nothing:
// its waiters are woken, and one of them reads in turn. A creation reads
// inside its transaction what may not stand, so it does not share: it makes
// its own objects and publishes them with Publish.
//
// The cache's lock is its own and a leaf: it is held only for looking up,
// publishing and entering or leaving a reading, never while a database call
// runs or an object is bound. Read calls its callbacks without it, and waits
// on it alone.
#ifndef LIBKOBSERVICE_SRC_APPDB_ELEMENTSPACECACHE_H_
#define LIBKOBSERVICE_SRC_APPDB_ELEMENTSPACECACHE_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kobdb/setidentifier.h"

class ElementSpaceCache {
 public:
  // The cached element space of that name, or null.
  std::shared_ptr<SetIdentifier> Find(const std::wstring& name);

  // Enters `made` under `name` unless an object is cached there already;
  // returns the cached one.
  std::shared_ptr<SetIdentifier> Publish(const std::wstring& name,
                                         std::shared_ptr<SetIdentifier> made);

  // The stored element space `name`: the cached object when there is one.
  // Otherwise, while another caller reads it, `waiting` is called (it lets
  // go of the caller's database connection), the caller waits for that
  // reading to end and then `resuming` is called (it leases one again)
  // before the object is taken; when that reading failed, the caller reads
  // in turn. Otherwise `read` makes the object, which enters the cache
  // unless a creation published one meanwhile; the cached one is returned.
  // Exceptions of the callbacks pass to the caller; a reading that throws
  // leaves the cache as it was. The caller holds no binding of a cached
  // element space and no lock a reading could need.
  std::shared_ptr<SetIdentifier> Read(const std::wstring& name,
                                      const std::function<std::shared_ptr<SetIdentifier>()>& read,
                                      const std::function<void()>& waiting,
                                      const std::function<void()>& resuming);

  // The containing category of a cached element space (empty when it has
  // none or is not cached).
  std::wstring ContainingCategory(const std::wstring& name);

  // Links a cached element space to `category`; with onlyWhenUnlinked, only
  // when it has no containing category yet. Nothing for a name not cached.
  void Link(const std::wstring& name, const std::wstring& category, bool onlyWhenUnlinked);

  // Forgets every element space (the database is closed: nobody uses one).
  void Clear();

 private:
  struct Entry {
    std::shared_ptr<SetIdentifier> space;
    std::wstring containingCategory;
  };

  // The cached object of `name`, or null; under the lock.
  std::shared_ptr<SetIdentifier> FindLocked(const std::wstring& name) const;

  std::mutex mutex_;
  std::map<std::wstring, Entry> entries_;
  std::set<std::wstring> reading_;     // the element spaces a Read reads now
  std::condition_variable readEnded_;  // a reading ended, read or failed
};

#endif  // LIBKOBSERVICE_SRC_APPDB_ELEMENTSPACECACHE_H_
