// Json::Value: one node of an in-memory JSON document. Integers keep one of
// four typed kinds (byte, short, int, long) and decimals one of two (float,
// double); every conversion between kinds checks the target's range first and
// throws std::runtime_error with a fixed message when the value does not fit.
#ifndef JSON_VALUE_H_
#define JSON_VALUE_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace Json {

using Byte = std::uint8_t;
using Short = std::int16_t;
using Int = std::int32_t;
using Long = std::int64_t;
using ArrayIndex = std::uint32_t;

// The kind of a value, numbered as stored.
enum ValueType : std::uint8_t {
  nullValue = 0,
  byteValue = 1,
  shortValue = 2,
  intValue = 3,
  longValue = 4,
  floatValue = 5,
  doubleValue = 6,
  stringValue = 7,
  booleanValue = 8,
  arrayValue = 9,
  objectValue = 10,
};

// Where a comment stands relative to its value.
enum CommentPlacement {
  commentBefore = 0,           // on the lines before the value
  commentAfterOnSameLine = 1,  // after the value, on its line
  commentAfter = 2,            // on the lines after the value
  numberOfCommentPlacement = 3,
};

class EntryArray;
class EntryMap;
struct ValueInternals;

// A value owns its payload (its text, its entries and every value in them)
// and its comments; copies are deep. Objects keep their members in an
// ordered map keyed by member name (in unsigned byte order, which is also
// the order the writers print); arrays keep their elements side by side, so
// that a parsed array costs a value (16 bytes) per element. Writing index n
// of a shorter array makes the elements up to n, null where not written;
// the size is the highest index written plus one. Comments are kept apart
// from the values they belong to and follow a value when it moves.
//
// A member's address stays valid while other members are inserted or
// removed; an array element's address stays valid until its array grows.
//
// Not synchronised: one tree is used by one thread at a time (comments are
// kept in one table of the process, which has a lock of its own).
class Value {
 public:
  using Members = std::vector<std::string>;

  // The shared null value that read-only lookups return for anything missing.
  static const Value null;

  constexpr Value() noexcept : payload_{}, kind_(nullValue), ownsText_(0), hasComments_(0) {}
  // An empty value of a kind: numbers 0, bool false, string without text,
  // array and object without entries.
  Value(ValueType type);
  Value(Byte value);
  Value(Short value);
  Value(Int value);
  Value(Long value);
  Value(float value);
  Value(double value);
  Value(bool value);
  // A string value holding its own copy of the text.
  Value(const char* value);
  Value(const std::string& value);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  ~Value();

  // Takes kind and payload from (a copy of) other; the comments of this value
  // stay as they were.
  Value& operator=(Value other) noexcept;
  // Exchanges kind and payload; comments stay where they are.
  void swap(Value& other) noexcept;

  ValueType type() const { return kind_; }

  // Makes this value a string of `length` bytes (its comments stay) and
  // returns its text, zero-terminated, for the caller to fill in place: the
  // bytes must contain no zero and be written before the value is used.
  char* makeText(std::size_t length);

  // Writing access by member name: a null value first becomes an empty object,
  // a missing member is inserted as null. Throws std::runtime_error on any
  // kind but null and object.
  Value& operator[](const char* key);
  Value& operator[](const std::string& key);
  // Read-only access by member name: Value::null for a null value or a
  // missing member; creates nothing. Throws on any kind but null and object.
  const Value& operator[](const char* key) const;
  const Value& operator[](const std::string& key) const;

  // Writing access by index: a null value first becomes an empty array, a
  // missing entry is inserted as null. Read-only access gives Value::null for
  // a missing entry. Both throw std::runtime_error on any kind but null and
  // array, and for an index outside 0 .. 4294967295.
  template <std::integral I>
  Value& operator[](I index) {
    return element(checkedIndex(index));
  }
  template <std::integral I>
  const Value& operator[](I index) const {
    return element(checkedIndex(index));
  }

  // True when this is an object with a member of that name (a null member
  // counts); false for every other kind. Creates nothing.
  bool isMember(const char* key) const;
  bool isMember(const std::string& key) const;

  // Arrays: highest index plus one; objects: member count; others: 0.
  std::size_t size() const;
  // A null value first becomes an empty array. 0 removes every entry (also of
  // an object); otherwise the entries from count upward go and entry count-1
  // exists (null when new), so the size is count. Throws on other kinds.
  void resize(ArrayIndex count);
  // Member names in map order; empty for null; throws on other kinds.
  Members getMemberNames() const;

  bool isBool() const { return kind_ == booleanValue; }
  bool isString() const { return kind_ == stringValue; }
  // bool, byte, short, int, long.
  bool isIntegral() const;
  // Null counts as an empty array and as an empty object.
  bool isArray() const { return kind_ == nullValue || kind_ == arrayValue; }
  bool isObject() const { return kind_ == nullValue || kind_ == objectValue; }

  // The string payload (nullptr for a string without text and for other kinds).
  const char* asCString() const;
  // Whether this string's text held a NUL character where it was read or
  // made: its text ends at the first one (asCString, asString, the
  // writers), and what followed is lost. Whoever reads a peer's strings
  // refuses such a one rather than take it cut short.
  bool textHoldsNul() const { return kind_ == stringValue && textHoldsNul_; }
  bool asBool() const;
  Byte asByte() const;
  Short asShort() const;
  Int asInt() const;
  Long asLong() const;
  float asFloat() const;
  double asDouble() const;
  // Null gives "", a string its text, a bool "true" or "false"; numbers,
  // arrays and objects throw.
  std::string asString() const;

  // Stores a copy of comment at that placement, replacing an earlier one. The
  // text must be empty or begin with '/': otherwise std::runtime_error
  // "Comments must start with /" and the placement is left without a comment.
  void setComment(const char* comment, CommentPlacement placement);
  void setComment(const std::string& comment, CommentPlacement placement);
  bool hasComment(CommentPlacement placement) const;
  // The comment text, or "" when there is none.
  std::string getComment(CommentPlacement placement) const;

  // The text the StyledWriter makes of this value.
  std::string toStyledString() const;

 private:
  friend struct ValueInternals;

  union Payload {
    Byte byte_;
    Short short_;
    Int int_;
    Long long_;
    float float_;
    double double_;
    char* string_;
    bool bool_;
    EntryMap* map_;      // objects
    EntryArray* array_;  // arrays
  };

  template <std::integral I>
  static ArrayIndex checkedIndex(I index) {
    if constexpr (std::is_signed_v<I>) {
      if (index < 0) throwBadIndex();
    }
    if constexpr (sizeof(I) > sizeof(ArrayIndex) ||
                  (std::is_signed_v<I> && sizeof(I) == sizeof(ArrayIndex))) {
      if (static_cast<std::make_unsigned_t<I>>(index) > 0xFFFFFFFFu) throwBadIndex();
    }
    return static_cast<ArrayIndex>(index);
  }
  [[noreturn]] static void throwBadIndex();

  Value& element(ArrayIndex index);
  const Value& element(ArrayIndex index) const;
  EntryMap& objectEntries(const char* operation);
  EntryArray& arrayEntries(const char* operation);
  void releasePayload() noexcept;
  // The comment texts of this value (three, indexed by placement), made
  // on request; null when it has none and `make` is false.
  char** comments(bool make) const;

  Payload payload_;
  ValueType kind_ : 8;
  unsigned ownsText_ : 1;
  // Set while the comment table holds texts for this value's address.
  unsigned hasComments_ : 1;
  // A string whose text held a NUL character (textHoldsNul).
  unsigned textHoldsNul_ : 1 = 0;
};

}  // namespace Json

#endif  // JSON_VALUE_H_
