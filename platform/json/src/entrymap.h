// The entries of objects (a map by member name) and of arrays (elements
// side by side), and the library-internal door through which the reader and
// the writers reach them.
#ifndef JSON_SRC_ENTRYMAP_H_
#define JSON_SRC_ENTRYMAP_H_

#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

#include "json/value.h"

namespace Json {

// A key of the entry map: a member name, held in the key itself when short
// and otherwise as a private copy made through the value allocator. The
// index form is kept for lookups by position.
class EntryKey {
 public:
  // Names up to this many bytes need no allocation of their own.
  static constexpr std::size_t kInlineName = 23;

  explicit EntryKey(ArrayIndex index) noexcept : name_(nullptr), index_(index) {}
  explicit EntryKey(const char* name);
  EntryKey(const EntryKey& other);
  EntryKey(EntryKey&& other) noexcept;
  EntryKey& operator=(const EntryKey&) = delete;
  ~EntryKey();

  bool isName() const { return name_ != nullptr; }
  const char* name() const { return name_; }
  ArrayIndex index() const { return index_; }

 private:
  void copyName(const char* name);

  char* name_;  // inline_, or an allocated copy; null for an index
  ArrayIndex index_;
  char inline_[kInlineName + 1];
};

// Names compare byte by byte as unsigned values (strcmp does exactly that),
// indexes numerically. Transparent, so lookups need no key copy.
struct EntryKeyLess {
  using is_transparent = void;
  bool operator()(const EntryKey& a, const EntryKey& b) const {
    if (a.isName() != b.isName()) return !a.isName();
    return a.isName() ? std::strcmp(a.name(), b.name()) < 0 : a.index() < b.index();
  }
  bool operator()(const EntryKey& a, const char* b) const {
    return !a.isName() || std::strcmp(a.name(), b) < 0;
  }
  bool operator()(const char* a, const EntryKey& b) const {
    return b.isName() && std::strcmp(a, b.name()) < 0;
  }
  bool operator()(const EntryKey& a, ArrayIndex b) const { return !a.isName() && a.index() < b; }
  bool operator()(ArrayIndex a, const EntryKey& b) const { return b.isName() || a < b.index(); }
};

// What objects' and arrays' entries have in common: they are linked while
// waiting to be destroyed, so that a deep tree is taken down without
// recursion and without allocating.
struct Entries {
  explicit Entries(bool array) : isArray(array) {}
  Entries* nextPending = nullptr;
  const bool isArray;
};

class EntryMap : public Entries, public std::map<EntryKey, Value, EntryKeyLess> {
 public:
  EntryMap() : Entries(false) {}
  EntryMap(const EntryMap& other)
      : Entries(false), std::map<EntryKey, Value, EntryKeyLess>(other) {}
};

// The elements of an array. The first kBlock elements live in one block
// that doubles as it fills (moving them); every further kBlock elements get
// a block of their own, straight from the system, and never move. So a
// large array grows without copying itself and without leaving blocks
// behind in the heap, and holds resident about the elements it has.
class EntryArray : public Entries {
 public:
  static constexpr std::size_t kBlock = 16384;  // 256 KiB of values

  EntryArray() : Entries(true) {}
  EntryArray(const EntryArray& other);
  EntryArray& operator=(const EntryArray&) = delete;
  ~EntryArray();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Value& operator[](std::size_t index) {
    return index < kBlock ? first_[index] : blocks_[index / kBlock - 1][index % kBlock];
  }
  const Value& operator[](std::size_t index) const {
    return index < kBlock ? first_[index] : blocks_[index / kBlock - 1][index % kBlock];
  }
  // Appends a null element. Among the first kBlock the elements may move;
  // `tracked`, when it points at one of them, moves along.
  Value& append(Value*& tracked);
  Value& append() {
    Value* none = nullptr;
    return append(none);
  }
  // Removes the elements from `count` on, or appends nulls up to it.
  void resize(std::size_t count);

 private:
  // Room for the next element, not constructed yet.
  Value* room(Value*& tracked);
  void removeLast() noexcept;

  Value* first_ = nullptr;
  std::size_t firstCapacity_ = 0;
  std::vector<Value*> blocks_;  // each of kBlock values: elements kBlock and on
  std::size_t size_ = 0;
};

// Read access to the entries of an array or object, for the reader and the
// writers.
struct ValueInternals {
  // The members of an object; nullptr for every other kind.
  static const EntryMap* members(const Value& value) {
    return value.kind_ == objectValue ? value.payload_.map_ : nullptr;
  }
  // The elements of an array; nullptr for every other kind.
  static const EntryArray* elements(const Value& value) {
    return value.kind_ == arrayValue ? value.payload_.array_ : nullptr;
  }
  // The string payload; nullptr when there is no text.
  static const char* text(const Value& value) { return value.payload_.string_; }
  // `value` becomes a string owning `text`, which the value allocator made.
  static void adoptText(Value& value, char* text) noexcept {
    Value adopted;
    adopted.kind_ = stringValue;
    adopted.ownsText_ = 1;
    adopted.payload_.string_ = text;
    value.swap(adopted);
  }
  // Marks the string `value` as one whose text held a NUL character.
  static void markTextHoldsNul(Value& value) noexcept { value.textHoldsNul_ = 1; }
  // Appends a null element to an array; see EntryArray::append.
  static Value& appendElement(Value& array, Value*& tracked) {
    return array.payload_.array_->append(tracked);
  }
  // The bytes an array's elements take.
  static std::size_t elementBytes(std::size_t count) { return count * sizeof(Value); }
  // Destroys the entries and everything below them, however deep,
  // iteratively.
  static void destroyEntries(Entries* entries) noexcept;
};

}  // namespace Json

#endif  // JSON_SRC_ENTRYMAP_H_
