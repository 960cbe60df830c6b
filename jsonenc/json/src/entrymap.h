// The entry map shared by arrays and objects, and the library-internal door
// through which the reader and the writers reach a value's entries.
#ifndef JSON_SRC_ENTRYMAP_H_
#define JSON_SRC_ENTRYMAP_H_

#include <cstring>
#include <map>

#include "json/value.h"

namespace Json {

// A key of the entry map: a member name (objects; a private copy made through
// the value allocator) or an index (arrays). One map never mixes the two.
class EntryKey {
 public:
  explicit EntryKey(ArrayIndex index) noexcept : name_(nullptr), index_(index) {}
  explicit EntryKey(const char* name);
  EntryKey(const EntryKey& other);
  EntryKey(EntryKey&& other) noexcept : name_(other.name_), index_(other.index_) { other.name_ = nullptr; }
  EntryKey& operator=(const EntryKey&) = delete;
  ~EntryKey();

  bool isName() const { return name_ != nullptr; }
  const char* name() const { return name_; }
  ArrayIndex index() const { return index_; }

 private:
  char* name_;
  ArrayIndex index_;
};

// Names compare byte by byte as unsigned values (strcmp does exactly that),
// indexes numerically. Transparent, so lookups need no key copy.
struct EntryKeyLess {
  using is_transparent = void;
  bool operator()(const EntryKey& a, const EntryKey& b) const {
    if (a.isName() != b.isName()) return !a.isName();
    return a.isName() ? std::strcmp(a.name(), b.name()) < 0 : a.index() < b.index();
  }
  bool operator()(const EntryKey& a, const char* b) const { return !a.isName() || std::strcmp(a.name(), b) < 0; }
  bool operator()(const char* a, const EntryKey& b) const { return b.isName() && std::strcmp(a, b.name()) < 0; }
  bool operator()(const EntryKey& a, ArrayIndex b) const { return !a.isName() && a.index() < b; }
  bool operator()(ArrayIndex a, const EntryKey& b) const { return b.isName() || a < b.index(); }
};

class EntryMap : public std::map<EntryKey, Value, EntryKeyLess> {
 public:
  using std::map<EntryKey, Value, EntryKeyLess>::map;

  // Links maps waiting to be destroyed, so that a deep tree is taken down
  // without recursion and without allocating.
  EntryMap* nextPending = nullptr;
};

// Read access to the entries of an array or object, for the writers.
struct ValueInternals {
  // The entries of an array or object value; nullptr for every other kind.
  static const EntryMap* entries(const Value& value) {
    return value.kind_ == arrayValue || value.kind_ == objectValue ? value.payload_.map_ : nullptr;
  }
  // The string payload; nullptr when there is no text.
  static const char* text(const Value& value) { return value.payload_.string_; }
  // Adds a null entry at index to an array whose entries all lie below index.
  static Value& appendEntry(Value& array, ArrayIndex index) {
    EntryMap& entries = *array.payload_.map_;
    return entries.emplace_hint(entries.end(), EntryKey(index), Value())->second;
  }
  // Destroys map and everything below it, however deep, iteratively.
  static void destroyEntries(EntryMap* map) noexcept;
};

}  // namespace Json

#endif  // JSON_SRC_ENTRYMAP_H_
