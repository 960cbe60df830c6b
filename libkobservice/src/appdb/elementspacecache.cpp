// The element-space cache of an application database.
#include "appdb/elementspacecache.h"

#include <utility>

std::shared_ptr<SetIdentifier> ElementSpaceCache::FindLocked(const std::wstring& name) const {
  const auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : found->second.space;
}

std::shared_ptr<SetIdentifier> ElementSpaceCache::Find(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLocked(name);
}

std::shared_ptr<SetIdentifier> ElementSpaceCache::Read(
    const std::wstring& name, const std::function<std::shared_ptr<SetIdentifier>()>& read,
    const std::function<void()>& waiting, const std::function<void()>& resuming) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool away = false;  // `waiting` was called, `resuming` not yet
  for (;;) {
    if (std::shared_ptr<SetIdentifier> cached = FindLocked(name)) {
      lock.unlock();
      if (away) resuming();
      return cached;
    }
    const bool someoneReads = reading_.count(name) != 0;
    // Each change in whether another caller reads this name calls exactly one callback, outside
    // the lock: `waiting` when a reading starts being waited on, `resuming` when it no longer is.
    // The loop then looks again from the top, since the cache may have changed meanwhile.
    if (someoneReads != away) {
      // Let go of the connection before waiting; take one again before
      // reading. Either way the state may have changed meanwhile.
      lock.unlock();
      someoneReads ? waiting() : resuming();
      away = someoneReads;
      lock.lock();
      continue;
    }
    // Nothing is cached and nobody reads; here `away` is false, so the caller holds its connection
    // and becomes the reader.
    if (!someoneReads) break;
    // notify_all wakes waiters of every name when any reading ends; each one looks again.
    readEnded_.wait(lock);
  }
  reading_.insert(name);
  lock.unlock();
  // Whatever the reading's end, its waiters are woken.
  struct Ended {
    ElementSpaceCache& cache;
    const std::wstring& name;
    ~Ended() {
      {
        std::lock_guard<std::mutex> guard(cache.mutex_);
        cache.reading_.erase(name);
      }
      cache.readEnded_.notify_all();
    }
  } ended{*this, name};
  // Publish keeps an object a creation published during the reading and returns that one instead
  // of the freshly read one.
  return Publish(name, read());
}

std::shared_ptr<SetIdentifier> ElementSpaceCache::Publish(const std::wstring& name,
                                                          std::shared_ptr<SetIdentifier> made) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_[name];
  if (!entry.space) entry.space = std::move(made);
  return entry.space;
}

std::wstring ElementSpaceCache::ContainingCategory(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(name);
  return found == entries_.end() ? std::wstring() : found->second.containingCategory;
}

void ElementSpaceCache::Link(const std::wstring& name, const std::wstring& category,
                             bool onlyWhenUnlinked) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(name);
  if (found == entries_.end()) return;
  if (onlyWhenUnlinked && !found->second.containingCategory.empty()) return;
  found->second.containingCategory = category;
}

void ElementSpaceCache::Clear() {
  // Declared before the guard, so it is destroyed after the unlock: the old objects are released
  // with the leaf lock free.
  std::map<std::wstring, Entry> cleared;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  cleared.swap(entries_);
}
