// ElementSpaceCache: the element spaces of one application database, shared
// by all its categories and category connections.
//
// One SetIdentifier per element space name, made by the first category
// creation or connection that needs it and kept while the application
// database object lives. Beside each object the cache keeps the category the
// element space is linked to (its containing category, empty until linked),
// which the pull reads to pick the revision of an active-set table.
//
// A creation or connection publishes what it made, and the links it sets,
// only once its work stands (after the commit, after the verification), so a
// call that fails leaves the cache as it found it. Two calls that make the
// same element space at once publish one object: the second gets the first
// one's back and uses it.
//
// The cache's lock is its own and a leaf: it is held only for looking up and
// publishing, never while a database call runs or an object is bound.
#ifndef LIBKOBSERVICE_SRC_APPDB_ELEMENTSPACECACHE_H_
#define LIBKOBSERVICE_SRC_APPDB_ELEMENTSPACECACHE_H_

#include <map>
#include <memory>
#include <mutex>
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

  std::mutex mutex_;
  std::map<std::wstring, Entry> entries_;
};

#endif  // LIBKOBSERVICE_SRC_APPDB_ELEMENTSPACECACHE_H_
