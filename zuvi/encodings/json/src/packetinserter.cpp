// JsonEncoding::PacketInserter: fields written as members of the current
// Json::Value, dynamic values as plain JSON values (any2Json).
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "base64.h"
#include "common/asciitext.h"
#include "jsonenc/exception.h"
#include "jsonenc/packetcursors.h"
#include "recordscope.h"

namespace JsonEncoding {

// Keeps the packet only to hand it back from getPacket; nothing else here reads it, so a null
// packet, as storeRecord passes, is accepted.
PacketInserter::PacketInserter(ZUVI::IPacket* packet) : packet_(packet) {}

PacketInserter::~PacketInserter() = default;

// Must run before any text is written: it sets charSet_ and narrowIsUtf8_, which text() reads. It
// also checks up front that both conversions to UTF-8 exist, so an unusable character set fails
// here rather than in the middle of a packet.
void PacketInserter::openConverters(const std::string& charSet) {
  using Common::canConvert;
  charSet_ = charSet;
  narrowIsUtf8_ = Common::isUtf8Name(charSet);
  if (!canConvert(charSet_, Common::utf8Name())) {
    throw InternalException("Unable to initialize charset converter");
  }
  if (!canConvert(Common::wideName(), Common::utf8Name())) {
    throw InternalException("Unable to initialize wcharset converter");
  }
}

ZUVI::IPacket* PacketInserter::getPacket() { return packet_; }

void PacketInserter::pushFieldNames(ZUVI::FieldNames fieldNames) { names_.push(fieldNames); }

void PacketInserter::popFieldNames() { names_.pop(); }

// Looks up the field's name in the table on top of the stack and indexes the current object by it.
// A member appears only once something is written to it, so a record that writes no fields leaves
// its value null.
Json::Value& PacketInserter::member(int index) {
  const char* name = names_.name(index);
  if (current_ == nullptr) throw InternalException("field written without a current value");
  return (*current_)[name];
}

namespace {

// A JSON text here ends at its first NUL character, so a text holding one
// would reach the peer cut short, naming another text: refused.
void refuseNul(const std::string& utf8) {
  if (utf8.find('\0') != std::string::npos)
    throw InternalException("a text holding a NUL character cannot be written");
}

}  // namespace

// The fast path runs only when the narrow set is UTF-8 and every byte is ASCII; those bytes are
// already UTF-8 and need no conversion. Any other text is converted into the reused scratch_
// buffer, and the NUL check runs on the converted text, the one that travels.
Json::Value PacketInserter::text(const std::string& value) {
  if (narrowIsUtf8_ && Common::isAscii(value.data(), value.size())) {
    refuseNul(value);
    return Json::Value(value);
  }
  if (!Common::convertText(charSet_, Common::utf8Name(), value, scratch_)) {
    throw InternalException("string cannot be converted to UTF-8");
  }
  refuseNul(scratch_);
  return Json::Value(scratch_);
}

// Wide text ignores narrowIsUtf8_ because it converts from the wide set straight to UTF-8. An
// all-ASCII text is copied one character per byte, which is already its UTF-8 form since each code
// is below 0x80.
Json::Value PacketInserter::text(const std::wstring& value) {
  if (Common::isAscii(value.data(), value.size())) {
    scratch_.assign(value.begin(), value.end());
  } else if (!Common::convertText(Common::wideName(), Common::utf8Name(), value, scratch_)) {
    throw InternalException("wide string cannot be converted to UTF-8");
  }
  refuseNul(scratch_);
  return Json::Value(scratch_);
}

// RecordScope makes target the current value and pushes the record's names while store runs. It
// restores both even if store throws, so fields written after a nested record land in the
// enclosing object.
void PacketInserter::storeInto(Json::Value& target, const ZUVI::IRecord& record) {
  RecordScope<Json::Value> scope(current_, target, names_, record.fieldNames());
  record.store(*this);
}

template <class T>
void PacketInserter::put(const T& value, Json::Value& out) {
  // The branch is chosen at compile time. Dynamic values go through any2Json, narrow and wide
  // strings through text() for conversion and the NUL check, and every other type straight into a
  // Json::Value.
  if constexpr (std::is_same_v<T, ZUVI::AnyA> || std::is_same_v<T, ZUVI::AnyW>) {
    any2Json(value, out);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>) {
    out = text(value);
  } else {
    out = Json::Value(value);  // the Json::Value kind of exactly this type
  }
}

template <class Vector>
void PacketInserter::putArray(const Vector& values, Json::Value& out) {
  // The member is reset to an array first, so an empty vector writes [] rather than null and any
  // earlier content is dropped. Each out[i++] then grows the array by one element.
  out = Json::Value(Json::arrayValue);
  Json::ArrayIndex i = 0;
  // const_reference and the explicit value_type let vector<bool>, whose elements come out as
  // proxies rather than bool references, reach put as a plain bool.
  for (typename Vector::const_reference value : values)
    put<typename Vector::value_type>(value, out[i++]);
}

template <class Any>
void PacketInserter::any2Json(const Any& value, Json::Value& out) {
  using S = typename Any::String;
  // The type code packs two numbers: the quotient by 4 is the element kind, the remainder the
  // container. Code 17 gives kind 4 and container 1, a vector of int32. Code 32 gives kind 8 and
  // container 0, a single string. Code 36 gives kind 9 and is refused below.
  const unsigned char code = value.typeCode();
  const unsigned kind = code / 4;
  const unsigned container = code % 4;
  if (container >= 2) {
    throw std::runtime_error("JsonEncoding::PacketInserter::any2Json with invalid container type");
  }
  if (kind > 8) {
    throw std::runtime_error("JsonEncoding::PacketInserter::any2Json with invalid primitive type");
  }
  // Container 0 is a single value; kind 0 is the empty value and becomes JSON null.
  if (container == 0) {
    switch (kind) {
      case 0: out = Json::Value(); return;
      case 1: put(value.template get<bool>(), out); return;
      case 2: put(value.template get<std::uint8_t>(), out); return;
      case 3: put(value.template get<std::int16_t>(), out); return;
      case 4: put(value.template get<std::int32_t>(), out); return;
      case 5: put(value.template get<std::int64_t>(), out); return;
      case 6: put(value.template get<float>(), out); return;
      case 7: put(value.template get<double>(), out); return;
      // Only kind 8 reaches default, since kinds above 8 were already refused; it is the Any's own
      // string type, written through text().
      default: put(value.template get<S>(), out); return;
    }
  }
  // A vector of bytes is an array of numbers here, not base64 text.
  switch (kind) {
    // A vector of kind 0 holds nested dynamic values, each written by put and so recursively
    // through any2Json.
    case 0: putArray(value.template get<std::vector<Any>>(), out); return;
    case 1: putArray(value.template get<std::vector<bool>>(), out); return;
    case 2: putArray(value.template get<std::vector<std::uint8_t>>(), out); return;
    case 3: putArray(value.template get<std::vector<std::int16_t>>(), out); return;
    case 4: putArray(value.template get<std::vector<std::int32_t>>(), out); return;
    case 5: putArray(value.template get<std::vector<std::int64_t>>(), out); return;
    case 6: putArray(value.template get<std::vector<float>>(), out); return;
    case 7: putArray(value.template get<std::vector<double>>(), out); return;
    default: putArray(value.template get<std::vector<S>>(), out); return;
  }
}

void PacketInserter::insertWString(const int& index, const std::wstring& value) {
  put(value, member(index));
}
void PacketInserter::insertString(const int& index, const std::string& value) {
  put(value, member(index));
}
void PacketInserter::insertBool(const int& index, const bool& value) { put(value, member(index)); }
void PacketInserter::insertByte(const int& index, const std::uint8_t& value) {
  put(value, member(index));
}
void PacketInserter::insertShort(const int& index, const std::int16_t& value) {
  put(value, member(index));
}
void PacketInserter::insertInt(const int& index, const std::int32_t& value) {
  put(value, member(index));
}
void PacketInserter::insertLong(const int& index, const std::int64_t& value) {
  put(value, member(index));
}
void PacketInserter::insertFloat(const int& index, const float& value) {
  put(value, member(index));
}
void PacketInserter::insertDouble(const int& index, const double& value) {
  put(value, member(index));
}

// The member is reset to null before the record writes into it. A record with no fields therefore
// comes out as null, and nothing from an earlier value of the member survives.
void PacketInserter::insertRecord(const int& index, const ZUVI::IRecord& value) {
  Json::Value& target = member(index);
  target = Json::Value();
  storeInto(target, value);
}

void PacketInserter::insertAny(const int& index, const ZUVI::AnyW& value) {
  put(value, member(index));
}
void PacketInserter::insertAny(const int& index, const ZUVI::AnyA& value) {
  put(value, member(index));
}

void PacketInserter::insertWStringVector(const int& index, const std::vector<std::wstring>& value) {
  putArray(value, member(index));
}
void PacketInserter::insertStringVector(const int& index, const std::vector<std::string>& value) {
  putArray(value, member(index));
}
void PacketInserter::insertBoolVector(const int& index, const std::vector<bool>& value) {
  putArray(value, member(index));
}
// As fields, byte vectors become base64 text. Four bytes 1, 2, 3, 4 give "AQID" for the first
// three and "BA==" for the padded last one, eight characters in all.
void PacketInserter::insertByteVector(const int& index, const std::vector<std::uint8_t>& value) {
  // Base64 text is ASCII, the same in every character set that travels; it
  // is written straight into the member's own text.
  base64Encode(value.data(), value.size(), member(index).makeText(base64Length(value.size())));
}
void PacketInserter::insertShortVector(const int& index, const std::vector<std::int16_t>& value) {
  putArray(value, member(index));
}
void PacketInserter::insertIntVector(const int& index, const std::vector<std::int32_t>& value) {
  putArray(value, member(index));
}
void PacketInserter::insertLongVector(const int& index, const std::vector<std::int64_t>& value) {
  putArray(value, member(index));
}
void PacketInserter::insertFloatVector(const int& index, const std::vector<float>& value) {
  putArray(value, member(index));
}
void PacketInserter::insertDoubleVector(const int& index, const std::vector<double>& value) {
  putArray(value, member(index));
}
void PacketInserter::insertAnyWVector(const int& index, const std::vector<ZUVI::AnyW>& value) {
  putArray(value, member(index));
}
void PacketInserter::insertAnyAVector(const int& index, const std::vector<ZUVI::AnyA>& value) {
  putArray(value, member(index));
}

// The count is checked against the largest JSON array index before it is narrowed to that type.
// The array is created holding count null elements at once, and an element whose record writes no
// fields stays null.
void PacketInserter::beginRecordSequence(const int& index, const std::uint64_t& count) {
  if (count > std::numeric_limits<Json::ArrayIndex>::max()) {
    throw InternalException("record sequence too long for a JSON array");
  }
  Json::Value& array = member(index);
  array = Json::Value(Json::arrayValue);
  if (count > 0) array.resize(static_cast<Json::ArrayIndex>(count));
  sequences_.begin(current_, array, count);
}

// sequences_.next hands the next element to the callback, which stores the record into it as a
// nested scope. A false result means no sequence was begun and becomes an error.
void PacketInserter::nextRecord(const ZUVI::IRecord& record) {
  if (!sequences_.next(current_, [&](Json::Value& element) { storeInto(element, record); })) {
    throw InternalException("nextRecord without a record sequence");
  }
}

}  // namespace JsonEncoding
