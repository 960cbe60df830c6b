// JsonEncoding::PacketInserter: fields written as members of the current
// Json::Value, dynamic values as plain JSON values (any2Json).
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "../../binenc/src/asciitext.h"
#include "base64.h"
#include "jsonenc/exception.h"
#include "jsonenc/packetcursors.h"

namespace JsonEncoding {

namespace {

// Makes `target` current for the life of the scope, also when the record
// being written throws.
class CurrentScope {
 public:
  // The reference lets the destructor put the saved pointer back into the inserter's own current_.
  CurrentScope(Json::Value*& current, Json::Value* target) : current_(current), saved_(current) {
    current_ = target;
  }
  ~CurrentScope() { current_ = saved_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Json::Value*& current_;
  Json::Value* saved_;
};

}  // namespace

PacketInserter::PacketInserter(ZUVI::IPacket* packet) : packet_(packet) {}

PacketInserter::~PacketInserter() = default;

void PacketInserter::openConverters(const std::string& charSet) {
  // Remembers whether the narrow character set is UTF-8, which lets text() pass ASCII strings
  // through unconverted.
  narrowIsUtf8_ = BinaryEncoding::isUtf8Name(charSet);
  // Both converters produce UTF-8; failing to open either one throws.
  if (!narrow_.open(charSet, "UTF8")) throw InternalException("Unable to initialize charset converter");
  if (!wide_.open("UTF16LE", "UTF8")) throw InternalException("Unable to initialize wcharset converter");
}

ZUVI::IPacket* PacketInserter::getPacket() { return packet_; }

void PacketInserter::pushFieldNames(ZUVI::FieldNames fieldNames) { names_.push(fieldNames); }

void PacketInserter::popFieldNames() { names_.pop(); }

Json::Value& PacketInserter::member(int index) {
  // The name comes from the field names on top of names_; operator[] creates the member when
  // absent, and writing the same index twice overwrites it.
  const char* name = names_.name(index);
  if (current_ == nullptr) throw InternalException("field written without a current value");
  return (*current_)[name];
}

Json::Value PacketInserter::text(const std::string& value) {
  // ASCII in a UTF-8 set is stored as it is; anything else is converted into scratch_, a buffer
  // reused by every call, and a failed conversion throws.
  if (narrowIsUtf8_ && BinaryEncoding::isAscii(value.data(), value.size())) return Json::Value(value);
  if (!narrow_.convert(value, scratch_, 1.0)) throw InternalException("string cannot be converted to UTF-8");
  return Json::Value(scratch_);
}

Json::Value PacketInserter::text(const std::wstring& value) {
  // ASCII wide characters are narrowed one by one, skipping the converter.
  if (BinaryEncoding::isAscii(value.data(), value.size())) {
    scratch_.assign(value.begin(), value.end());
    return Json::Value(scratch_);
  }
  if (!wide_.convert(value, scratch_, 1.0)) {
    throw InternalException("wide string cannot be converted to UTF-8");
  }
  return Json::Value(scratch_);
}

void PacketInserter::storeInto(Json::Value& target, const ZUVI::IRecord& record) {
  // While the record stores itself, target is the current value and its field names are on top;
  // both are undone on return and on throw, so an outer record keeps writing where it was.
  CurrentScope scope(current_, &target);
  names_.push(record.fieldNames());
  try {
    record.store(*this);
  } catch (...) {
    names_.pop();
    throw;
  }
  names_.pop();
}

template <class Any>
void PacketInserter::any2Json(const Any& value, Json::Value& out) {
  using S = typename Any::String;
  // The type code packs the kind above two container bits: code 17 gives kind 4 (int32) and
  // container 1 (array). Container 0 is a scalar, 1 an array, 2 and 3 throw, and so does any kind
  // above 8.
  const unsigned char code = value.typeCode();
  const unsigned kind = code / 4;
  const unsigned container = code % 4;
  if (container >= 2) {
    throw std::runtime_error("JsonEncoding::PacketInserter::any2Json with invalid container type");
  }
  if (kind > 8) {
    throw std::runtime_error("JsonEncoding::PacketInserter::any2Json with invalid primitive type");
  }
  if (container == 0) {
    switch (kind) {
      // Kind 0 is null as a scalar and a list of nested Any values as an array; kind 8 is the
      // string type of the Any.
      case 0: out = Json::Value(); return;
      case 1: out = Json::Value(value.template get<bool>()); return;
      case 2: out = Json::Value(Json::Byte{value.template get<std::uint8_t>()}); return;
      case 3: out = Json::Value(Json::Short{value.template get<std::int16_t>()}); return;
      case 4: out = Json::Value(Json::Int{value.template get<std::int32_t>()}); return;
      case 5: out = Json::Value(Json::Long{value.template get<std::int64_t>()}); return;
      case 6: out = Json::Value(value.template get<float>()); return;
      case 7: out = Json::Value(value.template get<double>()); return;
      default: out = text(value.template get<S>()); return;
    }
  }
  // out is reset to an empty array first, so earlier contents never mix in; elements fill indices
  // 0, 1, 2 in order.
  out = Json::Value(Json::arrayValue);
  auto fill = [&out](const auto& elements, auto convert) {
    Json::ArrayIndex i = 0;
    for (const auto& element : elements) out[i++] = convert(element);
  };
  switch (kind) {
    case 0: {
      Json::ArrayIndex i = 0;
      // Nested Any values recurse, so arrays of arrays convert to any depth, each writing straight
      // into its own slot.
      for (const Any& element : value.template get<std::vector<Any>>()) any2Json(element, out[i++]);
      return;
    }
    case 1: fill(value.template get<std::vector<bool>>(), [](bool b) { return Json::Value(b); }); return;
    case 2: fill(value.template get<std::vector<std::uint8_t>>(), [](std::uint8_t v) { return Json::Value(Json::Byte{v}); }); return;
    case 3: fill(value.template get<std::vector<std::int16_t>>(), [](std::int16_t v) { return Json::Value(Json::Short{v}); }); return;
    case 4: fill(value.template get<std::vector<std::int32_t>>(), [](std::int32_t v) { return Json::Value(Json::Int{v}); }); return;
    case 5: fill(value.template get<std::vector<std::int64_t>>(), [](std::int64_t v) { return Json::Value(Json::Long{v}); }); return;
    case 6: fill(value.template get<std::vector<float>>(), [](float v) { return Json::Value(v); }); return;
    case 7: fill(value.template get<std::vector<double>>(), [](double v) { return Json::Value(v); }); return;
    default: fill(value.template get<std::vector<S>>(), [this](const S& s) { return text(s); }); return;
  }
}

template <class T>
void PacketInserter::writeArray(int index, const std::vector<T>& value) {
  Json::Value& out = member(index);
  out = Json::Value(Json::arrayValue);
  Json::ArrayIndex i = 0;
  for (const T& element : value) {
    // Strings go through text() for the character set conversion; every other element type is
    // wrapped as it is.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>) {
      out[i++] = text(element);
    } else {
      out[i++] = Json::Value(element);
    }
  }
}

// Each insert replaces the whole member named by index in the current value.
void PacketInserter::insertWString(const int& index, const std::wstring& value) { member(index) = text(value); }
void PacketInserter::insertString(const int& index, const std::string& value) { member(index) = text(value); }
void PacketInserter::insertBool(const int& index, const bool& value) { member(index) = Json::Value(value); }
void PacketInserter::insertByte(const int& index, const std::uint8_t& value) {
  member(index) = Json::Value(Json::Byte{value});
}
void PacketInserter::insertShort(const int& index, const std::int16_t& value) {
  member(index) = Json::Value(Json::Short{value});
}
void PacketInserter::insertInt(const int& index, const std::int32_t& value) {
  member(index) = Json::Value(Json::Int{value});
}
void PacketInserter::insertLong(const int& index, const std::int64_t& value) {
  member(index) = Json::Value(Json::Long{value});
}
void PacketInserter::insertFloat(const int& index, const float& value) { member(index) = Json::Value(value); }
void PacketInserter::insertDouble(const int& index, const double& value) { member(index) = Json::Value(value); }

void PacketInserter::insertRecord(const int& index, const ZUVI::IRecord& value) {
  Json::Value& target = member(index);
  // Resetting to null first drops any earlier value, so only the record's own fields end up as
  // members.
  target = Json::Value();
  storeInto(target, value);
}

void PacketInserter::insertAny(const int& index, const ZUVI::AnyW& value) { any2Json(value, member(index)); }
void PacketInserter::insertAny(const int& index, const ZUVI::AnyA& value) { any2Json(value, member(index)); }

void PacketInserter::insertWStringVector(const int& index, const std::vector<std::wstring>& value) {
  writeArray(index, value);
}
void PacketInserter::insertStringVector(const int& index, const std::vector<std::string>& value) {
  writeArray(index, value);
}
void PacketInserter::insertBoolVector(const int& index, const std::vector<bool>& value) {
  Json::Value& out = member(index);
  out = Json::Value(Json::arrayValue);
  Json::ArrayIndex i = 0;
  // A bool vector gives a JSON array of true and false, one per element.
  for (const bool b : value) out[i++] = Json::Value(b);
}
void PacketInserter::insertByteVector(const int& index, const std::vector<std::uint8_t>& value) {
  // Base64 text is ASCII, the same in every character set that travels.
  member(index) = Json::Value(base64Encode(value));
}
void PacketInserter::insertShortVector(const int& index, const std::vector<std::int16_t>& value) {
  writeArray(index, value);
}
void PacketInserter::insertIntVector(const int& index, const std::vector<std::int32_t>& value) {
  writeArray(index, value);
}
void PacketInserter::insertLongVector(const int& index, const std::vector<std::int64_t>& value) {
  writeArray(index, value);
}
void PacketInserter::insertFloatVector(const int& index, const std::vector<float>& value) {
  writeArray(index, value);
}
void PacketInserter::insertDoubleVector(const int& index, const std::vector<double>& value) {
  writeArray(index, value);
}
void PacketInserter::insertAnyWVector(const int& index, const std::vector<ZUVI::AnyW>& value) {
  Json::Value& out = member(index);
  out = Json::Value(Json::arrayValue);
  Json::ArrayIndex i = 0;
  // Each element is converted in its own slot, with the same type-code rules as a single Any.
  for (const ZUVI::AnyW& element : value) any2Json(element, out[i++]);
}
void PacketInserter::insertAnyAVector(const int& index, const std::vector<ZUVI::AnyA>& value) {
  Json::Value& out = member(index);
  out = Json::Value(Json::arrayValue);
  Json::ArrayIndex i = 0;
  for (const ZUVI::AnyA& element : value) any2Json(element, out[i++]);
}

void PacketInserter::beginRecordSequence(const int& index, const std::uint64_t& count) {
  // The count must fit a JSON array index; a larger one throws before any member is created.
  if (count > std::numeric_limits<Json::ArrayIndex>::max()) {
    throw InternalException("record sequence too long for a JSON array");
  }
  Json::Value& array = member(index);
  array = Json::Value(Json::arrayValue);
  // The array is presized to count null elements, which the following nextRecord calls fill in.
  if (count > 0) array.resize(static_cast<Json::ArrayIndex>(count));
  // sequences_ receives current_ and the array; each nextRecord then asks it for the next element
  // to fill.
  sequences_.begin(current_, array, count);
}

void PacketInserter::nextRecord(const ZUVI::IRecord& record) {
  // Each record is stored into the element handed over, with that element as the current value; a
  // false result from next throws.
  if (!sequences_.next(current_, [&](Json::Value& element) { storeInto(element, record); })) {
    throw InternalException("nextRecord without a record sequence");
  }
}

}  // namespace JsonEncoding
