// Json::Value: construction, ownership, access and the range-checked
// conversions between kinds.
#include "json/value.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "entrymap.h"
#include "json/styledwriter.h"
#include "json/valueallocator.h"

namespace Json {

// The shared null that const lookups return for a missing entry or a null receiver.
const Value Value::null;

namespace {

// [[noreturn]] lets the conversion switches end in a call to fail without a return.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// For example, resize on an int throws "Json::Value::resize needs an array or null".
[[noreturn]] void failKind(const char* operation, const char* wanted) {
  throw std::runtime_error(std::string("Json::Value::") + operation + " needs " + wanted);
}

char* copyText(const char* text) { return valueAllocator()->duplicateStringValue(text); }

// Accepting null lets callers release every comment slot without checking it first.
void releaseText(char* text) noexcept {
  if (text != nullptr) valueAllocator()->releaseStringValue(text);
}

// comments is an array of numberOfCommentPlacement slots, each null or an allocator-made copy.
void releaseComments(char** comments) noexcept {
  if (comments == nullptr) return;
  for (int i = 0; i < numberOfCommentPlacement; ++i) releaseText(comments[i]);
  delete[] comments;
}

}  // namespace

// ---- entry keys -------------------------------------------------------------

EntryKey::EntryKey(const char* name) : name_(valueAllocator()->makeMemberName(name)), index_(0) {}

// Each key releases its own name, so a copy needs a fresh copy of the name; index keys copy
// nothing.
EntryKey::EntryKey(const EntryKey& other)
    : name_(other.name_ != nullptr ? valueAllocator()->makeMemberName(other.name_) : nullptr),
      index_(other.index_) {}

// A moved-from key has a null name_ and so releases nothing.
EntryKey::~EntryKey() {
  if (name_ != nullptr) valueAllocator()->releaseMemberName(name_);
}

void ValueInternals::destroyEntries(EntryMap* map) noexcept {
  // Detach every nested map before its parent goes, so that destroying a map
  // only ever destroys flat values.
  map->nextPending = nullptr;
  // pending is a last-in, first-out chain of maps still to delete, linked through nextPending, so
  // memory use does not grow with depth.
  EntryMap* pending = map;
  while (pending != nullptr) {
    EntryMap* current = pending;
    pending = current->nextPending;
    for (auto& entry : *current) {
      Value& child = entry.second;
      if (child.kind_ != arrayValue && child.kind_ != objectValue) continue;
      EntryMap* nested = child.payload_.map_;
      // Marking the child null before its map is deleted means its destructor finds nothing to
      // release, so deleting current never recurses; the nested map now lives only on the pending
      // chain.
      child.kind_ = nullValue;
      nested->nextPending = pending;
      pending = nested;
    }
    // Every array or object child has been detached, so this delete destroys only keys and flat
    // values.
    delete current;
  }
}

// ---- construction and ownership -----------------------------------------------

Value::Value(ValueType type) : kind_(type), ownsText_(0) {
  // Zeroing the widest integer first leaves the integer kinds at zero.
  payload_.long_ = 0;
  switch (type) {
    case stringValue:
      payload_.string_ = nullptr;
      break;
    case arrayValue:
    case objectValue:
      payload_.map_ = new EntryMap;
      break;
    case nullValue:
    case byteValue:
    case shortValue:
    case intValue:
    case longValue:
    case floatValue:
    case doubleValue:
    case booleanValue:
      break;
    default:
      // The constructor does not complete, so no destructor runs for the unknown kind.
      fail("Json::Value: unknown value type");
  }
}

Value::Value(Byte value) : kind_(byteValue), ownsText_(0) { payload_.byte_ = value; }
Value::Value(Short value) : kind_(shortValue), ownsText_(0) { payload_.short_ = value; }
Value::Value(Int value) : kind_(intValue), ownsText_(0) { payload_.int_ = value; }
Value::Value(Long value) : kind_(longValue), ownsText_(0) { payload_.long_ = value; }
Value::Value(float value) : kind_(floatValue), ownsText_(0) { payload_.float_ = value; }
Value::Value(double value) : kind_(doubleValue), ownsText_(0) { payload_.double_ = value; }
Value::Value(bool value) : kind_(booleanValue), ownsText_(0) { payload_.bool_ = value; }

Value::Value(const char* value) : kind_(stringValue), ownsText_(1) {
  payload_.string_ = copyText(value);
}

Value::Value(const std::string& value) : kind_(stringValue), ownsText_(1) {
  // The copy takes value.size() bytes, so a NUL inside the string is copied too, though asString
  // and asCString read only up to the first NUL.
  payload_.string_ = valueAllocator()->duplicateStringValue(value.data(), value.size());
}

Value::Value(const Value& other) : kind_(other.kind_), ownsText_(0) {
  // A string with no text stays null and unowned; arrays and objects copy their map, whose copy
  // constructor copies every key and value below it; every other kind is copied bit for bit.
  switch (other.kind_) {
    case stringValue:
      payload_.string_ = nullptr;
      if (other.payload_.string_ != nullptr) {
        payload_.string_ = copyText(other.payload_.string_);
        ownsText_ = 1;
      }
      break;
    case arrayValue:
    case objectValue:
      payload_.map_ = new EntryMap(*other.payload_.map_);
      break;
    default:
      payload_ = other.payload_;
      break;
  }
  if (other.comments_ == nullptr) return;
  try {
    // The {} zero-fills the slots, so if a copy throws partway, only the filled slots hold text to
    // release.
    comments_ = new char*[numberOfCommentPlacement]{};
    for (int i = 0; i < numberOfCommentPlacement; ++i) {
      if (other.comments_[i] != nullptr) comments_[i] = copyText(other.comments_[i]);
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the partial comments and the copied
    // payload are released here before rethrowing.
    releaseComments(comments_);
    releasePayload();
    throw;
  }
}

Value::Value(Value&& other) noexcept
    : payload_(other.payload_), kind_(other.kind_), ownsText_(other.ownsText_), comments_(other.comments_) {
  // The source keeps its payload bits but is marked null, unowned and without comments, so its
  // destructor releases nothing.
  other.kind_ = nullValue;
  other.ownsText_ = 0;
  other.comments_ = nullptr;
}

Value::~Value() {
  releasePayload();
  releaseComments(comments_);
}

void Value::releasePayload() noexcept {
  switch (kind_) {
    case stringValue:
      if (ownsText_) releaseText(payload_.string_);
      break;
    case arrayValue:
    case objectValue:
      ValueInternals::destroyEntries(payload_.map_);
      break;
    default:
      break;
  }
  // Leaving the value null makes a second release do nothing.
  kind_ = nullValue;
  ownsText_ = 0;
}

// The by-value parameter makes the copy or move before anything changes, so a failing copy leaves
// *this as it was, and the old contents go with other.
Value& Value::operator=(Value other) noexcept {
  swap(other);
  return *this;
}

void Value::swap(Value& other) noexcept {
  // Only payload, kind and ownership are exchanged: comments stay with each object, so an
  // assignment keeps the target's comments.
  std::swap(payload_, other.payload_);
  const ValueType kind = kind_;
  kind_ = other.kind_;
  other.kind_ = kind;
  const unsigned owns = ownsText_;
  ownsText_ = other.ownsText_;
  other.ownsText_ = owns;
}

// ---- access -----------------------------------------------------------------

void Value::throwBadIndex() { fail("Json::Value: array index out of range"); }

EntryMap& Value::objectEntries(const char* operation) {
  // A null value becomes an empty object on its first writing access; any other kind throws.
  if (kind_ == nullValue) {
    payload_.map_ = new EntryMap;
    kind_ = objectValue;
  } else if (kind_ != objectValue) {
    failKind(operation, "an object or null");
  }
  return *payload_.map_;
}

EntryMap& Value::arrayEntries(const char* operation) {
  if (kind_ == nullValue) {
    payload_.map_ = new EntryMap;
    kind_ = arrayValue;
  } else if (kind_ != arrayValue) {
    failKind(operation, "an array or null");
  }
  return *payload_.map_;
}

Value& Value::operator[](const char* key) {
  EntryMap& entries = objectEntries("operator[]");
  // One search both finds an existing member and gives the insertion hint for a new one;
  // objectEntries guarantees every key is a name, so strcmp is safe.
  auto it = entries.lower_bound(key);
  if (it != entries.end() && std::strcmp(it->first.name(), key) == 0) return it->second;
  return entries.emplace_hint(it, EntryKey(key), Value())->second;
}

Value& Value::operator[](const std::string& key) { return (*this)[key.c_str()]; }

const Value& Value::operator[](const char* key) const {
  if (kind_ == nullValue) return null;
  if (kind_ != objectValue) failKind("operator[]", "an object or null");
  // The const lookup never inserts; a missing member reads as null.
  auto it = payload_.map_->find(key);
  return it == payload_.map_->end() ? null : it->second;
}

const Value& Value::operator[](const std::string& key) const { return (*this)[key.c_str()]; }

Value& Value::element(ArrayIndex index) {
  EntryMap& entries = arrayEntries("operator[]");
  // Arrays are sparse: writing index 5 of an empty array creates only entry 5, and size() becomes
  // 6.
  auto it = entries.lower_bound(index);
  if (it != entries.end() && it->first.index() == index) return it->second;
  return entries.emplace_hint(it, EntryKey(index), Value())->second;
}

const Value& Value::element(ArrayIndex index) const {
  if (kind_ == nullValue) return null;
  if (kind_ != arrayValue) failKind("operator[]", "an array or null");
  auto it = payload_.map_->find(index);
  return it == payload_.map_->end() ? null : it->second;
}

bool Value::isMember(const char* key) const {
  // Any non-object gives false here rather than throwing.
  return kind_ == objectValue && payload_.map_->find(key) != payload_.map_->end();
}

bool Value::isMember(const std::string& key) const { return isMember(key.c_str()); }

std::size_t Value::size() const {
  switch (kind_) {
    case arrayValue:
      // An array's size is its highest index plus one, not its entry count: entries at 0 and 9
      // give 10.
      return payload_.map_->empty() ? 0 : std::size_t{payload_.map_->rbegin()->first.index()} + 1;
    case objectValue:
      return payload_.map_->size();
    default:
      return 0;
  }
}

void Value::resize(ArrayIndex count) {
  // Clearing an object is the one thing resize does to an object; any other count on an object
  // throws through arrayEntries.
  if (kind_ == objectValue && count == 0) {
    payload_.map_->clear();
    return;
  }
  EntryMap& entries = arrayEntries("resize");
  if (count == 0) {
    entries.clear();
  } else if (count > size()) {
    // Growing adds only a null entry at count-1: resizing size 3 to 5 creates index 4 and leaves
    // index 3 without an entry.
    element(count - 1);
  } else {
    // Arrays are sparse: keep entry count-1 so that the size is count.
    entries.erase(entries.lower_bound(count), entries.end());
    // Shrinking erases every entry at count or above, then makes sure count-1 exists so the size
    // is exactly count.
    element(count - 1);
  }
}

Value::Members Value::getMemberNames() const {
  Members names;
  if (kind_ == nullValue) return names;
  if (kind_ != objectValue) failKind("getMemberNames", "an object or null");
  names.reserve(payload_.map_->size());
  // Names come out in map order, sorted byte by byte.
  for (const auto& entry : *payload_.map_) names.emplace_back(entry.first.name());
  return names;
}

// Booleans count as integral; floats and doubles never do, even with whole values.
bool Value::isIntegral() const {
  switch (kind_) {
    case booleanValue:
    case byteValue:
    case shortValue:
    case intValue:
    case longValue:
      return true;
    default:
      return false;
  }
}

// ---- conversions ------------------------------------------------------------

const char* Value::asCString() const { return kind_ == stringValue ? payload_.string_ : nullptr; }

bool Value::asBool() const {
  switch (kind_) {
    case nullValue: return false;
    case byteValue: return payload_.byte_ != 0;
    case shortValue: return payload_.short_ != 0;
    case intValue: return payload_.int_ != 0;
    case longValue: return payload_.long_ != 0;
    case floatValue: return payload_.float_ != 0.0f;  // NaN gives true
    case doubleValue: return payload_.double_ != 0.0;
    // A string is true only when it has at least one character.
    case stringValue: return payload_.string_ != nullptr && payload_.string_[0] != '\0';
    case booleanValue: return payload_.bool_;
    case arrayValue:
    case objectValue: return !payload_.map_->empty();
  }
  return false;
}

Byte Value::asByte() const {
  switch (kind_) {
    case nullValue: return 0;
    case byteValue: return payload_.byte_;
    case shortValue:
      // A short accepts -128 to 255, so negative values map to the high byte values; int and long
      // accept only 0 to 255.
      if (payload_.short_ < -128 || payload_.short_ > 255) fail("short out of byte range");
      return static_cast<Byte>(payload_.short_);  // low 8 bits: -1 gives 255
    case intValue:
      if (payload_.int_ < 0 || payload_.int_ > 255) fail("int out of byte range");
      return static_cast<Byte>(payload_.int_);
    case longValue:
      if (payload_.long_ < 0 || payload_.long_ > 255) fail("long out of byte range");
      return static_cast<Byte>(payload_.long_);
    case floatValue:
      // The negated comparison also rejects NaN, since every comparison with NaN is false; values
      // inside the range truncate toward zero, e.g. 2.9 gives 2.
      if (!(payload_.float_ >= 0.0f && payload_.float_ <= 255.0f)) fail("float out of byte range");
      return static_cast<Byte>(payload_.float_);
    case doubleValue:
      if (!(payload_.double_ >= 0.0 && payload_.double_ <= 255.0)) fail("double out of byte range");
      return static_cast<Byte>(payload_.double_);
    case booleanValue: return payload_.bool_ ? 1 : 0;
    // Strings, arrays and objects throw.
    default: fail("Type is not convertible to int");
  }
}

Short Value::asShort() const {
  switch (kind_) {
    case nullValue: return 0;
    case byteValue: return payload_.byte_;
    case shortValue: return payload_.short_;
    case intValue:
      if (payload_.int_ < -32768 || payload_.int_ > 32767) fail("int out of short range");
      return static_cast<Short>(payload_.int_);
    case longValue:
      if (payload_.long_ < -32768 || payload_.long_ > 32767) fail("long out of short range");
      return static_cast<Short>(payload_.long_);
    case floatValue:
      if (!(payload_.float_ >= -32768.0f && payload_.float_ <= 32767.0f)) fail("float out of short range");
      return static_cast<Short>(payload_.float_);
    case doubleValue:
      if (!(payload_.double_ >= -32768.0 && payload_.double_ <= 32767.0)) fail("double out of short range");
      return static_cast<Short>(payload_.double_);
    case booleanValue: return payload_.bool_ ? 1 : 0;
    default: fail("Type is not convertible to int");
  }
}

Int Value::asInt() const {
  switch (kind_) {
    case nullValue: return 0;
    case byteValue: return payload_.byte_;
    case shortValue: return payload_.short_;
    case intValue: return payload_.int_;
    case longValue:
      if (payload_.long_ < std::numeric_limits<Int>::min() || payload_.long_ > std::numeric_limits<Int>::max()) {
        fail("long out of integer range");
      }
      return static_cast<Int>(payload_.long_);
    case floatValue:
      // The float bound is half-open because 2147483647 is not representable as a float and rounds
      // to 2^31, which does not fit an Int.
      if (!(payload_.float_ >= -2147483648.0f && payload_.float_ < 2147483648.0f)) fail("float out of integer range");
      return static_cast<Int>(payload_.float_);
    case doubleValue:
      // For doubles both ends are exact, so e.g. 2147483647.5 is refused rather than truncated.
      if (!(payload_.double_ >= -2147483648.0 && payload_.double_ <= 2147483647.0)) {
        fail("double out of integer range");
      }
      return static_cast<Int>(payload_.double_);
    case booleanValue: return payload_.bool_ ? 1 : 0;
    default: fail("Type is not convertible to int");
  }
}

Long Value::asLong() const {
  // 2^63 is exact in both float and double; the upper bound is exclusive because the largest Long
  // is not representable, and -2^63 is exactly the smallest Long.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  switch (kind_) {
    case nullValue: return 0;
    case byteValue: return payload_.byte_;
    case shortValue: return payload_.short_;
    case intValue: return payload_.int_;
    case longValue: return payload_.long_;
    case floatValue:
      if (!(payload_.float_ >= -static_cast<float>(kTwoTo63) && payload_.float_ < static_cast<float>(kTwoTo63))) {
        fail("Float out of long range");
      }
      return static_cast<Long>(payload_.float_);
    case doubleValue:
      if (!(payload_.double_ >= -kTwoTo63 && payload_.double_ < kTwoTo63)) fail("Double out of long range");
      return static_cast<Long>(payload_.double_);
    case booleanValue: return payload_.bool_ ? 1 : 0;
    default: fail("Type is not convertible to uint");
  }
}

namespace {

// Nearest float without undefined behaviour outside the float range: beyond
// FLT_MAX plus half a unit in the last place the result is infinite.
float narrowToFloat(double x) {
  // NaN stays NaN instead of reaching the out-of-range cast.
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(x) > FLT_MAX) {
    // The threshold is inclusive because a tie rounds to even, and FLT_MAX has an odd last digit,
    // so the halfway value rounds to infinity; anything above FLT_MAX but below the threshold
    // rounds down to FLT_MAX, with the sign restored.
    const float limit = std::fabs(x) >= 0x1.ffffffp+127 ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return x < 0 ? -limit : limit;
  }
  // Inside the float range the cast rounds to the nearest float.
  return static_cast<float>(x);
}

}  // namespace

float Value::asFloat() const {
  switch (kind_) {
    case nullValue: return 0.0f;
    case byteValue: return static_cast<float>(payload_.byte_);
    case shortValue: return static_cast<float>(payload_.short_);
    case intValue: return static_cast<float>(payload_.int_);
    // Longs above 2^24 may lose digits here, e.g. 16777217 gives 16777216.
    case longValue: return static_cast<float>(payload_.long_);
    case floatValue: return payload_.float_;
    case doubleValue: return narrowToFloat(payload_.double_);
    case booleanValue: return payload_.bool_ ? 1.0f : 0.0f;
    default: fail("Type is not convertible to double");
  }
}

double Value::asDouble() const {
  switch (kind_) {
    case nullValue: return 0.0;
    case byteValue: return payload_.byte_;
    case shortValue: return payload_.short_;
    case intValue: return payload_.int_;
    // Longs above 2^53 may lose digits in the conversion.
    case longValue: return static_cast<double>(payload_.long_);
    case floatValue: return payload_.float_;
    case doubleValue: return payload_.double_;
    case booleanValue: return payload_.bool_ ? 1.0 : 0.0;
    default: fail("Type is not convertible to double");
  }
}

std::string Value::asString() const {
  switch (kind_) {
    case nullValue: return std::string();
    case stringValue: return payload_.string_ != nullptr ? std::string(payload_.string_) : std::string();
    case booleanValue: return payload_.bool_ ? "true" : "false";
    // Numbers are not formatted: every kind but null, string and boolean throws.
    default: fail("Type is not convertible to string");
  }
}

// ---- comments -----------------------------------------------------------------

void Value::setComment(const char* comment, CommentPlacement placement) {
  // The placement is checked before any slots are allocated.
  if (placement < commentBefore || placement >= numberOfCommentPlacement) fail("Json::Value: invalid comment placement");
  if (comments_ == nullptr) comments_ = new char*[numberOfCommentPlacement]{};
  // The old comment is released before the text is checked, so a comment not starting with /
  // throws and leaves that placement empty; an empty comment passes and is stored, so hasComment
  // then reports true.
  releaseText(comments_[placement]);
  comments_[placement] = nullptr;
  if (comment[0] != '\0' && comment[0] != '/') fail("Comments must start with /");
  comments_[placement] = copyText(comment);
}

void Value::setComment(const std::string& comment, CommentPlacement placement) {
  setComment(comment.c_str(), placement);
}

bool Value::hasComment(CommentPlacement placement) const {
  // An out-of-range placement answers false rather than throwing.
  return comments_ != nullptr && placement >= commentBefore && placement < numberOfCommentPlacement &&
         comments_[placement] != nullptr;
}

std::string Value::getComment(CommentPlacement placement) const {
  return hasComment(placement) ? std::string(comments_[placement]) : std::string();
}

// A fresh StyledWriter is made for each call.
std::string Value::toStyledString() const { return StyledWriter().write(*this); }

}  // namespace Json
