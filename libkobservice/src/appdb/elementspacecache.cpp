// The element-space cache of an application database.
#include "appdb/elementspacecache.h"

#include <utility>

std::shared_ptr<SetIdentifier> ElementSpaceCache::Find(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : found->second.space;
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
  std::map<std::wstring, Entry> cleared;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  cleared.swap(entries_);
}
