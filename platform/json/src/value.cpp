// Json::Value: construction, ownership, access and the range-checked
// conversions between kinds.
#include "json/value.h"

#include <sys/mman.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "entrymap.h"
#include "json/styledwriter.h"
#include "json/valueallocator.h"

namespace Json {

// Shared null value that the const accessors return for a null receiver, a missing key or an
// out-of-range index, so they can hand back a reference without allocating.
const Value Value::null;

namespace {

// Every access and conversion error in this file ends here as a std::runtime_error carrying the
// given text.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

[[noreturn]] void failKind(const char* operation, const char* wanted) {
  // Builds messages such as "Json::Value::resize needs an array or null" from the operation name
  // that the caller passes in.
  throw std::runtime_error(std::string("Json::Value::") + operation + " needs " + wanted);
}

char* copyText(const char* text) { return valueAllocator()->duplicateStringValue(text); }

void releaseText(char* text) noexcept {
  if (text != nullptr) valueAllocator()->releaseStringValue(text);
}

// Frees each placement's text and then the pointer array itself; a null array, as takeComments
// returns for a value without comments, is ignored.
void releaseComments(char** comments) noexcept {
  if (comments == nullptr) return;
  for (int i = 0; i < numberOfCommentPlacement; ++i) releaseText(comments[i]);
  delete[] comments;
}

// The comment texts of every value that has any, by the value's address.
// Few values have comments (configuration files), so they are kept apart
// rather than cost every value a pointer.
struct CommentTable {
  std::mutex lock;
  std::unordered_map<const Value*, char**> texts;  // lock
};

CommentTable& commentTable() {
  // Never deleted, so values destroyed while the process exits, such as Value::null, can still
  // find and release their table entries.
  static CommentTable* const table = new CommentTable();  // lives as long as the process
  return *table;
}

// Takes the texts of `owner` out of the table; null when there are none.
char** takeComments(const Value* owner) noexcept {
  CommentTable& table = commentTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.texts.find(owner);
  if (found == table.texts.end()) return nullptr;
  char** texts = found->second;
  // After the erase the caller owns the texts and must either refile them or release them.
  table.texts.erase(found);
  return texts;
}

// Files `texts` under `owner`.
void putComments(const Value* owner, char** texts) {
  CommentTable& table = commentTable();
  std::lock_guard<std::mutex> guard(table.lock);
  table.texts[owner] = texts;
}

}  // namespace

// ---- entry keys -------------------------------------------------------------

void EntryKey::copyName(const char* name) {
  const std::size_t length = std::strlen(name);
  // A name of up to kInlineName characters is copied with its terminator into the key itself and
  // needs no allocation; a longer one comes from the allocator and is released by the destructor.
  if (length <= kInlineName) {
    std::memcpy(inline_, name, length + 1);
    name_ = inline_;
  } else {
    name_ = valueAllocator()->makeMemberName(name);
  }
}

EntryKey::EntryKey(const char* name) : index_(0) { copyName(name); }

// A key with no name (name_ null) copies only its index.
EntryKey::EntryKey(const EntryKey& other) : name_(nullptr), index_(other.index_) {
  if (other.name_ != nullptr) copyName(other.name_);
}

EntryKey::EntryKey(EntryKey&& other) noexcept : name_(other.name_), index_(other.index_) {
  // An inline name must be copied, because name_ would otherwise point into the other key's
  // buffer, which goes away with that key.
  if (other.name_ == other.inline_) {
    std::memcpy(inline_, other.inline_, std::strlen(other.inline_) + 1);
    name_ = inline_;
  }
  // The source then owns nothing, so its destructor releases no name.
  other.name_ = nullptr;
}

EntryKey::~EntryKey() {
  if (name_ != nullptr && name_ != inline_) valueAllocator()->releaseMemberName(name_);
}

// Destroys a whole tree without recursion, so deep nesting cannot exhaust the stack, because
// containers are chained through nextPending and handled one at a time. For [[1], {"a": {}}], the
// outer array puts both children on the chain and is deleted, and each container taken later is
// emptied the same way.
void ValueInternals::destroyEntries(Entries* entries) noexcept {
  // Detach the entries of every nested array and object before their
  // parent goes, so that destroying entries only ever destroys flat values.
  entries->nextPending = nullptr;
  Entries* pending = entries;
  auto detach = [&pending](Value& child) {
    if (child.kind_ != arrayValue && child.kind_ != objectValue) return;
    Entries* nested = child.kind_ == arrayValue ? static_cast<Entries*>(child.payload_.array_)
                                                : static_cast<Entries*>(child.payload_.map_);
    // Marking the child null before its container is deleted keeps the child's own destructor from
    // releasing the nested entries a second time.
    child.kind_ = nullValue;
    nested->nextPending = pending;
    pending = nested;
  };
  while (pending != nullptr) {
    Entries* current = pending;
    pending = current->nextPending;
    if (current->isArray) {
      auto* elements = static_cast<EntryArray*>(current);
      for (std::size_t i = 0; i < elements->size(); ++i) detach((*elements)[i]);
      delete elements;
    } else {
      auto* members = static_cast<EntryMap*>(current);
      for (auto& entry : *members) detach(entry.second);
      delete members;
    }
  }
}

// ---- array elements -------------------------------------------------------------

namespace {

// Bytes in each mapped block, which holds kBlock values past the first region.
constexpr std::size_t kBlockBytes = EntryArray::kBlock * sizeof(Value);

Value* newBlock() {
  // Blocks are mapped separately and never moved, so an element at index kBlock or beyond keeps
  // its address while the array grows.
  void* block =
      ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A mapping failure is reported as std::bad_alloc, as operator new would report it.
  if (block == MAP_FAILED) throw std::bad_alloc();
  return static_cast<Value*>(block);
}

void freeBlock(Value* block) noexcept { ::munmap(block, kBlockBytes); }

}  // namespace

EntryArray::EntryArray(const EntryArray& other) : Entries(true) {
  try {
    for (std::size_t i = 0; i < other.size_; ++i) {
      Value* none = nullptr;
      // Nothing outside needs relocating, so room gets a dummy tracked pointer. size_ rises only
      // after each copy succeeds, so on a throw resize(0) destroys exactly the copies already
      // made.
      new (room(none)) Value(other[i]);
      ++size_;
    }
  } catch (...) {
    // A throwing constructor gets no destructor call, so its cleanup is done here before
    // rethrowing.
    resize(0);
    ::operator delete(first_);
    throw;
  }
}

EntryArray::~EntryArray() {
  resize(0);
  ::operator delete(first_);
}

// Returns raw storage for element size_ without constructing it. The first kBlock elements share
// one contiguous region that is regrown by moving, and later ones go into mapped blocks. If
// tracked points into the region being moved it is redirected, so a caller holding a pointer to an
// element can still use it.
Value* EntryArray::room(Value*& tracked) {
  if (size_ >= kBlock) {
    // An element at index i of at least kBlock sits in block i / kBlock - 1 at offset i % kBlock.
    // With size_ equal to kBlock + 3 that is block 0, offset 3. Blocks are added one at a time, so
    // block is at most blocks_.size().
    const std::size_t block = size_ / kBlock - 1;
    if (block == blocks_.size()) {
      // Reserving first means push_back cannot throw afterwards, so a block that was just mapped
      // is never lost to a failed vector growth.
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(newBlock());
    }
    return blocks_[block] + size_ % kBlock;
  }
  if (size_ == firstCapacity_) {
    // The first region's capacity goes 0, 4, 8, 16 and so on, capped at kBlock, after which growth
    // switches to blocks.
    const std::size_t capacity = std::min(kBlock, std::max<std::size_t>(4, firstCapacity_ * 2));
    Value* grown = static_cast<Value*>(::operator new(capacity * sizeof(Value)));
    for (std::size_t i = 0; i < size_; ++i) {
      // Moving keeps nested entries and texts without copying them, and each old slot is destroyed
      // before the region is freed.
      new (grown + i) Value(std::move(first_[i]));
      first_[i].~Value();
    }
    if (tracked >= first_ && tracked < first_ + size_) tracked = grown + (tracked - first_);
    ::operator delete(first_);
    first_ = grown;
    firstCapacity_ = capacity;
  }
  return first_ + size_;
}

Value& EntryArray::append(Value*& tracked) {
  // The slot becomes a null value. size_ rises only afterwards, so a throw from room leaves the
  // count unchanged.
  Value* slot = new (room(tracked)) Value();
  ++size_;
  return *slot;
}

void EntryArray::removeLast() noexcept {
  --size_;
  (*this)[size_].~Value();
  // When a block's first index has just been vacated, that block is empty and is unmapped; for
  // example, going from kBlock + 1 elements to kBlock empties block 0.
  if (size_ >= kBlock && size_ % kBlock == 0) {
    freeBlock(blocks_.back());
    blocks_.pop_back();
  }
}

// Shrinks from the end and grows with null values, one element at a time, so blocks are mapped and
// unmapped exactly as the count crosses them.
void EntryArray::resize(std::size_t count) {
  while (size_ > count) removeLast();
  while (size_ < count) append();
}

// ---- construction and ownership -----------------------------------------------

Value::Value(ValueType type) : kind_(type), ownsText_(0), hasComments_(0) {
  // Zeroing the widest member clears the whole payload before the kind-specific member is set.
  payload_.long_ = 0;
  switch (type) {
    case stringValue: payload_.string_ = nullptr; break;
    case arrayValue: payload_.array_ = new EntryArray; break;
    case objectValue: payload_.map_ = new EntryMap; break;
    case nullValue:
    case byteValue:
    case shortValue:
    case intValue:
    case longValue:
    case floatValue:
    case doubleValue:
    case booleanValue: break;
    // Any other kind throws rather than leave a value with no valid payload.
    default: fail("Json::Value: unknown value type");
  }
}

Value::Value(Byte value) : kind_(byteValue), ownsText_(0), hasComments_(0) {
  payload_.byte_ = value;
}
Value::Value(Short value) : kind_(shortValue), ownsText_(0), hasComments_(0) {
  payload_.short_ = value;
}
Value::Value(Int value) : kind_(intValue), ownsText_(0), hasComments_(0) { payload_.int_ = value; }
Value::Value(Long value) : kind_(longValue), ownsText_(0), hasComments_(0) {
  payload_.long_ = value;
}
Value::Value(float value) : kind_(floatValue), ownsText_(0), hasComments_(0) {
  payload_.float_ = value;
}
Value::Value(double value) : kind_(doubleValue), ownsText_(0), hasComments_(0) {
  payload_.double_ = value;
}
Value::Value(bool value) : kind_(booleanValue), ownsText_(0), hasComments_(0) {
  payload_.bool_ = value;
}

// The copy is owned and freed with the value; the text is copied up to its first NUL.
Value::Value(const char* value) : kind_(stringValue), ownsText_(1), hasComments_(0) {
  payload_.string_ = copyText(value);
}

Value::Value(const std::string& value) : kind_(stringValue), ownsText_(1), hasComments_(0) {
  payload_.string_ = valueAllocator()->duplicateStringValue(value.data(), value.size());
  // Notes whether the copied bytes include a NUL, where any strlen-based reading of the text would
  // stop.
  textHoldsNul_ = value.find('\0') != std::string::npos;
}

// Gets a zero-terminated buffer with room for length characters and hands it to the value through
// adoptText; the caller fills in the characters.
char* Value::makeText(std::size_t length) {
  char* text = valueAllocator()->duplicateStringValue(nullptr, length);
  ValueInternals::adoptText(*this, text);
  return text;
}

// A null string pointer stays null and unowned; only a present text is copied and owned.
Value::Value(const Value& other) : kind_(other.kind_), ownsText_(0), hasComments_(0) {
  switch (other.kind_) {
    case stringValue:
      payload_.string_ = nullptr;
      if (other.payload_.string_ != nullptr) {
        payload_.string_ = copyText(other.payload_.string_);
        ownsText_ = 1;
        textHoldsNul_ = other.textHoldsNul_;
      }
      break;
    case arrayValue: payload_.array_ = new EntryArray(*other.payload_.array_); break;
    case objectValue: payload_.map_ = new EntryMap(*other.payload_.map_); break;
    // Scalars share no storage, so the union is copied as it is.
    default: payload_ = other.payload_; break;
  }
  // The comments are found under the source's address and copied into a new entry filed under this
  // one.
  char** const source = other.comments(false);
  if (source == nullptr) return;
  char** copies = nullptr;
  try {
    copies = new char* [numberOfCommentPlacement] {};
    for (int i = 0; i < numberOfCommentPlacement; ++i) {
      if (source[i] != nullptr) copies[i] = copyText(source[i]);
    }
    putComments(this, copies);
  } catch (...) {
    releaseComments(copies);
    // The constructor has not finished, so no destructor will run; the payload copied above must
    // be freed here before the exception leaves.
    releasePayload();
    throw;
  }
  hasComments_ = 1;
}

Value::Value(Value&& other) noexcept
    : payload_(other.payload_),
      kind_(other.kind_),
      ownsText_(other.ownsText_),
      hasComments_(0),
      textHoldsNul_(other.textHoldsNul_) {
  // The source is left as a null value that owns nothing, so its destructor frees neither the
  // moved text nor the moved entries.
  other.kind_ = nullValue;
  other.ownsText_ = 0;
  other.textHoldsNul_ = 0;
  if (other.hasComments_) {
    // The comments follow the value to its new address. Refiling reuses
    // nothing, so it may fail for want of memory: they are dropped then.
    char** texts = takeComments(&other);
    other.hasComments_ = 0;
    try {
      putComments(this, texts);
      hasComments_ = 1;
    } catch (...) {
      releaseComments(texts);
    }
  }
}

// The payload goes first, then the comment entry filed under this address; hasComments_ spares
// values without comments the table lock.
Value::~Value() {
  releasePayload();
  if (hasComments_) releaseComments(takeComments(this));
}

// The flag check skips the lock for values that have no comments. With make set, an empty set of
// placements is created and filed on first use.
char** Value::comments(bool make) const {
  if (hasComments_) {
    CommentTable& table = commentTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.texts.find(this);
    if (found != table.texts.end()) return found->second;
  }
  if (!make) return nullptr;
  char** texts = new char* [numberOfCommentPlacement] {};
  try {
    putComments(this, texts);
  } catch (...) {
    delete[] texts;
    throw;
  }
  // The flag is changed even through a const value, so that later lookups, the move constructor
  // and the destructor find the new entry.
  const_cast<Value*>(this)->hasComments_ = 1;
  return texts;
}

void Value::releasePayload() noexcept {
  switch (kind_) {
    case stringValue:
      if (ownsText_) releaseText(payload_.string_);
      break;
    case arrayValue: ValueInternals::destroyEntries(payload_.array_); break;
    case objectValue: ValueInternals::destroyEntries(payload_.map_); break;
    default: break;
  }
  // Resetting to an unowned null makes a second release free nothing.
  kind_ = nullValue;
  ownsText_ = 0;
  textHoldsNul_ = 0;
}

// Copy-and-swap: the argument is built by copy or move and swapped in, and the old payload is
// freed when the argument goes out of scope.
Value& Value::operator=(Value other) noexcept {
  swap(other);
  return *this;
}

// Comments are filed by address and are not swapped, so on assignment each value keeps its own and
// the argument's go with it.
void Value::swap(Value& other) noexcept {
  std::swap(payload_, other.payload_);
  const ValueType kind = kind_;
  kind_ = other.kind_;
  other.kind_ = kind;
  const unsigned owns = ownsText_;
  ownsText_ = other.ownsText_;
  other.ownsText_ = owns;
  const unsigned nul = textHoldsNul_;
  textHoldsNul_ = other.textHoldsNul_;
  other.textHoldsNul_ = nul;
}

// ---- access -----------------------------------------------------------------

void Value::throwBadIndex() { fail("Json::Value: array index out of range"); }

// A null value becomes an empty object on first write; any other non-object kind throws with the
// operation's name.
EntryMap& Value::objectEntries(const char* operation) {
  if (kind_ == nullValue) {
    payload_.map_ = new EntryMap;
    kind_ = objectValue;
  } else if (kind_ != objectValue) {
    failKind(operation, "an object or null");
  }
  return *payload_.map_;
}

EntryArray& Value::arrayEntries(const char* operation) {
  if (kind_ == nullValue) {
    payload_.array_ = new EntryArray;
    kind_ = arrayValue;
  } else if (kind_ != arrayValue) {
    failKind(operation, "an array or null");
  }
  return *payload_.array_;
}

Value& Value::operator[](const char* key) {
  EntryMap& entries = objectEntries("operator[]");
  // lower_bound finds either the key or the place where it belongs, so a missing key is inserted
  // at that hint without a second search.
  auto it = entries.lower_bound(key);
  if (it != entries.end() && std::strcmp(it->first.name(), key) == 0) return it->second;
  // New members start out null.
  return entries.emplace_hint(it, EntryKey(key), Value())->second;
}

Value& Value::operator[](const std::string& key) { return (*this)[key.c_str()]; }

// Reading never inserts: a null receiver or an absent key gives Value::null, but any other
// non-object kind still throws.
const Value& Value::operator[](const char* key) const {
  if (kind_ == nullValue) return null;
  if (kind_ != objectValue) failKind("operator[]", "an object or null");
  auto it = payload_.map_->find(key);
  return it == payload_.map_->end() ? null : it->second;
}

const Value& Value::operator[](const std::string& key) const { return (*this)[key.c_str()]; }

Value& Value::element(ArrayIndex index) {
  EntryArray& elements = arrayEntries("operator[]");
  // Writing past the end grows the array with nulls up to index. Widening to size_t before adding
  // 1 keeps the largest ArrayIndex from wrapping to 0.
  if (index >= elements.size()) elements.resize(std::size_t{index} + 1);
  return elements[index];
}

const Value& Value::element(ArrayIndex index) const {
  if (kind_ == nullValue) return null;
  if (kind_ != arrayValue) failKind("operator[]", "an array or null");
  // Out-of-range reads give Value::null instead of throwing.
  return index < payload_.array_->size() ? (*payload_.array_)[index] : null;
}

bool Value::isMember(const char* key) const {
  // Any non-object, null included, has no members here.
  return kind_ == objectValue && payload_.map_->find(key) != payload_.map_->end();
}

bool Value::isMember(const std::string& key) const { return isMember(key.c_str()); }

std::size_t Value::size() const {
  switch (kind_) {
    case arrayValue: return payload_.array_->size();
    case objectValue: return payload_.map_->size();
    // Scalars and strings report size 0.
    default: return 0;
  }
}

void Value::resize(ArrayIndex count) {
  // An object can only be emptied. Any other count on an object throws through arrayEntries, and a
  // null value becomes an array.
  if (kind_ == objectValue && count == 0) {
    payload_.map_->clear();
    return;
  }
  EntryArray& elements = arrayEntries("resize");
  elements.resize(count);
}

Value::Members Value::getMemberNames() const {
  Members names;
  if (kind_ == nullValue) return names;
  if (kind_ != objectValue) failKind("getMemberNames", "an object or null");
  names.reserve(payload_.map_->size());
  for (const auto& entry : *payload_.map_) names.emplace_back(entry.first.name());
  return names;
}

// Booleans count as integral; floating kinds never do, even when the number is whole.
bool Value::isIntegral() const {
  switch (kind_) {
    case booleanValue:
    case byteValue:
    case shortValue:
    case intValue:
    case longValue: return true;
    default: return false;
  }
}

// ---- conversions ------------------------------------------------------------

const char* Value::asCString() const { return kind_ == stringValue ? payload_.string_ : nullptr; }

// Numbers are true when nonzero, strings when non-empty and containers when they hold anything.
bool Value::asBool() const {
  switch (kind_) {
    case nullValue: return false;
    case byteValue: return payload_.byte_ != 0;
    case shortValue: return payload_.short_ != 0;
    case intValue: return payload_.int_ != 0;
    case longValue: return payload_.long_ != 0;
    case floatValue: return payload_.float_ != 0.0f;  // NaN gives true
    case doubleValue: return payload_.double_ != 0.0;
    case stringValue: return payload_.string_ != nullptr && payload_.string_[0] != '\0';
    case booleanValue: return payload_.bool_;
    case arrayValue: return !payload_.array_->empty();
    case objectValue: return !payload_.map_->empty();
  }
  return false;
}

Byte Value::asByte() const {
  switch (kind_) {
    case nullValue: return 0;
    case byteValue: return payload_.byte_;
    case shortValue:
      if (payload_.short_ < -128 || payload_.short_ > 255) fail("short out of byte range");
      return static_cast<Byte>(payload_.short_);  // low 8 bits: -1 gives 255
    case intValue:
      if (payload_.int_ < 0 || payload_.int_ > 255) fail("int out of byte range");
      return static_cast<Byte>(payload_.int_);
    case longValue:
      if (payload_.long_ < 0 || payload_.long_ > 255) fail("long out of byte range");
      return static_cast<Byte>(payload_.long_);
    case floatValue:
      // The test is the negation of the accepted range, so NaN, which fails every comparison,
      // throws instead of reaching the cast; 255.9 passes and truncates to 255.
      if (!(payload_.float_ >= 0.0f && payload_.float_ <= 255.0f)) fail("float out of byte range");
      return static_cast<Byte>(payload_.float_);
    case doubleValue:
      if (!(payload_.double_ >= 0.0 && payload_.double_ <= 255.0)) fail("double out of byte range");
      return static_cast<Byte>(payload_.double_);
    case booleanValue: return payload_.bool_ ? 1 : 0;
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
      if (!(payload_.float_ >= -32768.0f && payload_.float_ <= 32767.0f))
        fail("float out of short range");
      return static_cast<Short>(payload_.float_);
    case doubleValue:
      if (!(payload_.double_ >= -32768.0 && payload_.double_ <= 32767.0))
        fail("double out of short range");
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
      // Compared as Long, so anything outside the Int range throws instead of being cut to its low
      // bits.
      if (payload_.long_ < std::numeric_limits<Int>::min() ||
          payload_.long_ > std::numeric_limits<Int>::max()) {
        fail("long out of integer range");
      }
      return static_cast<Int>(payload_.long_);
    case floatValue:
      // 2147483648.0f is exact while Int's maximum is not a float, so the upper bound is
      // exclusive; the largest float that passes, 2147483520, fits.
      if (!(payload_.float_ >= -2147483648.0f && payload_.float_ < 2147483648.0f))
        fail("float out of integer range");
      return static_cast<Int>(payload_.float_);
    case doubleValue:
      // 2147483647.5 passes and truncates toward zero to 2147483647, while -2147483648.5 fails the
      // lower bound.
      if (!(payload_.double_ >= -2147483648.0 && payload_.double_ <= 2147483647.0)) {
        fail("double out of integer range");
      }
      return static_cast<Int>(payload_.double_);
    case booleanValue: return payload_.bool_ ? 1 : 0;
    default: fail("Type is not convertible to int");
  }
}

Long Value::asLong() const {
  // 2^63 is exact in both float and double while Long's maximum is not, so the upper bound is
  // exclusive and the lower one inclusive.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  switch (kind_) {
    case nullValue: return 0;
    case byteValue: return payload_.byte_;
    case shortValue: return payload_.short_;
    case intValue: return payload_.int_;
    case longValue: return payload_.long_;
    case floatValue:
      if (!(payload_.float_ >= -static_cast<float>(kTwoTo63) &&
            payload_.float_ < static_cast<float>(kTwoTo63))) {
        fail("Float out of long range");
      }
      return static_cast<Long>(payload_.float_);
    case doubleValue:
      if (!(payload_.double_ >= -kTwoTo63 && payload_.double_ < kTwoTo63))
        fail("Double out of long range");
      return static_cast<Long>(payload_.double_);
    case booleanValue: return payload_.bool_ ? 1 : 0;
    default: fail("Type is not convertible to uint");
  }
}

namespace {

// Nearest float without undefined behaviour outside the float range: beyond
// FLT_MAX plus half a unit in the last place the result is infinite.
float narrowToFloat(double x) {
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(x) > FLT_MAX) {
    const float limit =
        std::fabs(x) >= 0x1.ffffffp+127 ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return x < 0 ? -limit : limit;
  }
  return static_cast<float>(x);
}

}  // namespace

float Value::asFloat() const {
  switch (kind_) {
    case nullValue: return 0.0f;
    case byteValue: return static_cast<float>(payload_.byte_);
    case shortValue: return static_cast<float>(payload_.short_);
    case intValue: return static_cast<float>(payload_.int_);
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
    // A Long beyond 2^53 may lose low bits in the double.
    case longValue: return static_cast<double>(payload_.long_);
    case floatValue: return payload_.float_;
    case doubleValue: return payload_.double_;
    case booleanValue: return payload_.bool_ ? 1.0 : 0.0;
    default: fail("Type is not convertible to double");
  }
}

// Only null, strings and booleans convert; numbers and containers throw, and a null string pointer
// gives an empty string.
std::string Value::asString() const {
  switch (kind_) {
    case nullValue: return std::string();
    case stringValue:
      return payload_.string_ != nullptr ? std::string(payload_.string_) : std::string();
    case booleanValue: return payload_.bool_ ? "true" : "false";
    default: fail("Type is not convertible to string");
  }
}

// ---- comments -----------------------------------------------------------------

void Value::setComment(const char* comment, CommentPlacement placement) {
  // A placement outside the range throws here, whereas hasComment simply answers false.
  if (placement < commentBefore || placement >= numberOfCommentPlacement)
    fail("Json::Value: invalid comment placement");
  char** texts = comments(true);
  releaseText(texts[placement]);
  texts[placement] = nullptr;
  // Empty text passes this test and is stored as an empty string, so hasComment then reports true
  // for that placement.
  if (comment[0] != '\0' && comment[0] != '/') fail("Comments must start with /");
  texts[placement] = copyText(comment);
}

void Value::setComment(const std::string& comment, CommentPlacement placement) {
  setComment(comment.c_str(), placement);
}

bool Value::hasComment(CommentPlacement placement) const {
  if (placement < commentBefore || placement >= numberOfCommentPlacement) return false;
  char** texts = comments(false);
  return texts != nullptr && texts[placement] != nullptr;
}

std::string Value::getComment(CommentPlacement placement) const {
  // The table is read again after hasComment has confirmed that the text exists.
  return hasComment(placement) ? std::string(comments(false)[placement]) : std::string();
}

// The output comes from a StyledWriter made for this call alone.
std::string Value::toStyledString() const { return StyledWriter().write(*this); }

}  // namespace Json
