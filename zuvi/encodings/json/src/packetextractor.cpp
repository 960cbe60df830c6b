// JsonEncoding::PacketExtractor: fields read back from the members of the
// current Json::Value, dynamic values by the kind of each JSON value
// (json2Any). Every kind and range is checked by the value's conversions.
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base64.h"
#include "common/asciitext.h"
#include "common/unicode.h"
#include "core/argumentroom.h"
#include "jsonenc/exception.h"
#include "jsonenc/packetcursors.h"
#include "recordscope.h"

namespace JsonEncoding {

// Keeps the packet only so that getPacket can hand it back; the character set and the UTF-8 flag
// stay unset until openConverters runs.
PacketExtractor::PacketExtractor(ZUVI::IPacket* packet) : packet_(packet) {}

PacketExtractor::~PacketExtractor() = default;

// Must run before any text is read, because text relies on charSet_ and narrowIsUtf8_. It only
// checks that both conversions out of UTF-8 can be made and throws when either cannot; the
// converters themselves are used later through Common::convertText and the UTF-8 decoder.
void PacketExtractor::openConverters(const std::string& charSet) {
  using Common::canConvert;
  charSet_ = charSet;
  narrowIsUtf8_ = Common::isUtf8Name(charSet);
  if (!canConvert(Common::utf8Name(), charSet_)) {
    throw InternalException("Unable to initialize charset converter");
  }
  if (!canConvert(Common::utf8Name(), Common::wideName())) {
    throw InternalException("Unable to initialize wcharset converter");
  }
}

ZUVI::IPacket* PacketExtractor::getPacket() { return packet_; }

void PacketExtractor::pushFieldNames(ZUVI::FieldNames fieldNames) { names_.push(fieldNames); }

void PacketExtractor::popFieldNames() { names_.pop(); }

// The index is checked against the field-name table before current_ is looked at, so a bad index
// throws even when there is no current value. A null current value answers every field with the
// null value.
const Json::Value& PacketExtractor::member(int index) const {
  const char* name = names_.name(index);
  if (current_ == nullptr) return Json::Value::null;
  // Read-only lookup: creates nothing; throws when the current value is
  // neither null nor an object.
  return (*current_)[name];
}

// A missing member or one of any other kind raises std::runtime_error rather than
// InternalException.
const Json::Value& PacketExtractor::arrayMember(int index) const {
  const Json::Value& value = member(index);
  if (!value.isArray()) throw std::runtime_error("json object is not an array");
  return value;
}

namespace {

// A string whose text held a NUL character would be read cut short, and
// name another text (another key, another label): refused, naming the
// field when it is known.
void refuseCutText(const Json::Value& value, const char* name) {
  // Only strings can hold text, so other kinds pass through here unchanged and are left to the
  // conversions.
  if (!value.textHoldsNul()) return;
  throw InternalException(
      (std::string("text ") + (name ? name : "") + (name ? " " : "") + "holds a NUL character")
          .c_str());
}

// The UTF-8 text of a string member without copying it; other kinds as
// Json::Value::asString gives them (null "", bools, the rest throws).
std::string_view utf8Of(const Json::Value& value, std::string& scratch) {
  // The NUL check has to come first: std::strlen on asCString is only the full length when no NUL
  // is held.
  refuseCutText(value, nullptr);
  if (value.isString()) {
    const char* text = value.asCString();
    return text != nullptr ? std::string_view(text, std::strlen(text)) : std::string_view();
  }
  scratch = value.asString();
  return scratch;
}

}  // namespace

// Room is taken for the UTF-8 size before conversion. The copy is skipped only when narrow strings
// are UTF-8 and the text is ASCII; otherwise the text is copied and converted, and a failure
// throws.
void PacketExtractor::text(const Json::Value& value, std::string& out) {
  std::string scratch;
  const std::string_view utf8 = utf8Of(value, scratch);
  ZUVI::ArgumentRoom::take(utf8.size());
  out.clear();
  if (narrowIsUtf8_ && Common::isAscii(utf8.data(), utf8.size())) {
    out.assign(utf8);
    return;
  }
  if (!Common::convertText(Common::utf8Name(), charSet_, std::string(utf8), out)) {
    throw InternalException("string cannot be converted from UTF-8");
  }
}

void PacketExtractor::text(const Json::Value& value, std::wstring& out) {
  std::string scratch;
  const std::string_view utf8 = utf8Of(value, scratch);
  // As many characters as bytes that begin one (all of them, when it is
  // UTF-8 at all): room is taken for them before they are made, and they
  // are decoded straight from the value's text.
  std::size_t characters = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted. For example, "é" is the bytes
  // C3 A9: C3 counts and A9 does not, which gives one character from two bytes.
  for (const char byte : utf8) characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  ZUVI::ArgumentRoom::take(characters * sizeof(wchar_t));
  out.clear();
  // Equal counts alone do not prove ASCII, since a lone C3 is also a leading byte. The isAscii
  // check picks out the text that can be widened byte for byte, and everything else goes through
  // the decoder, which rejects invalid UTF-8.
  if (characters == utf8.size()) {
    if (Common::isAscii(utf8.data(), utf8.size())) {
      out.assign(utf8.begin(), utf8.end());
      return;
    }
  }
  out.reserve(characters);
  using Common::Unicode::DecodedUtf8;
  const char* const end = utf8.data() + utf8.size();
  for (const char* at = utf8.data(); at < end;) {
    const DecodedUtf8 d = Common::Unicode::decodeUtf8(at, end);
    if (d.status != DecodedUtf8::Status::kValid) {
      throw InternalException("wide string cannot be converted from UTF-8");
    }
    out += static_cast<wchar_t>(d.value);
    at += d.length;
  }
}

// RecordScope sets current_ to `source` and pushes the record's own field names, so that
// record.load reads its fields through member from `source`.
void PacketExtractor::loadFrom(const Json::Value& source, ZUVI::IRecord& record) {
  RecordScope<const Json::Value> scope(current_, source, names_, record.fieldNames());
  record.load(*this);
}

// The kind of the JSON value alone picks the AnyCode. For example, [true,null] becomes a Vector
// holding a Bool and an Empty. Arrays recurse element by element, and any other kind raises
// std::runtime_error.
template <class Any>
void PacketExtractor::json2Any(const Json::Value& value, Any& out) {
  using S = typename Any::String;
  switch (value.type()) {
    case Json::nullValue: out.init(ZUVI::AnyCode::Empty); return;
    case Json::booleanValue:
      out.init(ZUVI::AnyCode::Bool);
      out.template get<bool>() = value.asBool();
      return;
    case Json::byteValue:
      out.init(ZUVI::AnyCode::Byte);
      out.template get<std::uint8_t>() = value.asByte();
      return;
    case Json::shortValue:
      out.init(ZUVI::AnyCode::Short);
      out.template get<std::int16_t>() = value.asShort();
      return;
    case Json::intValue:
      out.init(ZUVI::AnyCode::Int);
      out.template get<std::int32_t>() = value.asInt();
      return;
    case Json::longValue:
      out.init(ZUVI::AnyCode::Long);
      out.template get<std::int64_t>() = value.asLong();
      return;
    case Json::floatValue:
      out.init(ZUVI::AnyCode::Float);
      out.template get<float>() = value.asFloat();
      return;
    case Json::doubleValue:
      out.init(ZUVI::AnyCode::Double);
      out.template get<double>() = value.asDouble();
      return;
    case Json::stringValue:
      out.init(ZUVI::AnyCode::String);
      text(value, out.template get<S>());
      return;
    case Json::arrayValue: {
      out.init(ZUVI::AnyCode::Vector);
      std::vector<Any>& elements = out.template get<std::vector<Any>>();
      // Room for the elements is taken before resize, so a long array counts against the budget
      // before its memory is allocated; strings inside it take their own room in text.
      ZUVI::ArgumentRoom::take(value.size() * sizeof(Any));
      elements.resize(value.size());
      for (std::size_t i = 0; i < elements.size(); ++i) json2Any(value[i], elements[i]);
      return;
    }
    default:
      throw std::runtime_error(
          "JsonEncoding::PacketExtractor::json2Any encountered invalid json object type");
  }
}

// Shared by the vector reads. It takes size × sizeof(T) of room, sizes `out` to match, then
// converts each element in order; an error partway leaves `out` at full size with only its leading
// elements converted.
template <class T, class Convert>
void PacketExtractor::readArray(int index, std::vector<T>& out, Convert convert) {
  const Json::Value& array = arrayMember(index);
  ZUVI::ArgumentRoom::take(array.size() * sizeof(T));
  out.resize(array.size());
  for (std::size_t i = 0; i < out.size(); ++i) convert(array[i], out[i]);
}

void PacketExtractor::extractWString(const int& index, std::wstring& value) {
  const Json::Value& read = member(index);
  // Checking here gives the error the field's name; utf8Of inside text checks again without a
  // name.
  refuseCutText(read, names_.name(index));
  text(read, value);
}
void PacketExtractor::extractString(const int& index, std::string& value) {
  const Json::Value& read = member(index);
  refuseCutText(read, names_.name(index));
  text(read, value);
}
void PacketExtractor::extractBool(const int& index, bool& value) { value = member(index).asBool(); }
void PacketExtractor::extractByte(const int& index, std::uint8_t& value) {
  value = member(index).asByte();
}
void PacketExtractor::extractShort(const int& index, std::int16_t& value) {
  value = member(index).asShort();
}
void PacketExtractor::extractInt(const int& index, std::int32_t& value) {
  value = member(index).asInt();
}
void PacketExtractor::extractLong(const int& index, std::int64_t& value) {
  value = member(index).asLong();
}
void PacketExtractor::extractFloat(const int& index, float& value) {
  value = member(index).asFloat();
}
void PacketExtractor::extractDouble(const int& index, double& value) {
  value = member(index).asDouble();
}
void PacketExtractor::extractRecord(const int& index, ZUVI::IRecord& value) {
  loadFrom(member(index), value);
}
void PacketExtractor::extractAny(const int& index, ZUVI::AnyW& value) {
  json2Any(member(index), value);
}
void PacketExtractor::extractAny(const int& index, ZUVI::AnyA& value) {
  json2Any(member(index), value);
}

void PacketExtractor::extractWStringVector(const int& index, std::vector<std::wstring>& value) {
  readArray(index, value, [this](const Json::Value& v, std::wstring& s) { text(v, s); });
}
void PacketExtractor::extractStringVector(const int& index, std::vector<std::string>& value) {
  readArray(index, value, [this](const Json::Value& v, std::string& s) { text(v, s); });
}
// Room is counted as packed bits, one byte per eight values: 800 elements take 100 bytes, and
// fewer than eight take none.
void PacketExtractor::extractBoolVector(const int& index, std::vector<bool>& value) {
  const Json::Value& array = arrayMember(index);
  ZUVI::ArgumentRoom::take(array.size() / 8);
  value.resize(array.size());
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = array[i].asBool();
}
void PacketExtractor::extractByteVector(const int& index, std::vector<std::uint8_t>& value) {
  // Base64 text is ASCII: it needs no character-set conversion.
  std::string scratch;
  // utf8Of refuses a NUL and gives a non-string its asString text (null gives ""), which then
  // decodes to no bytes.
  const std::string_view text = utf8Of(member(index), scratch);
  // Every four characters decode to three bytes: 8 characters take 6 bytes of room.
  ZUVI::ArgumentRoom::take(text.size() / 4 * 3);
  base64Decode(text, value);
}
void PacketExtractor::extractShortVector(const int& index, std::vector<std::int16_t>& value) {
  readArray(index, value, [](const Json::Value& v, std::int16_t& x) { x = v.asShort(); });
}
void PacketExtractor::extractIntVector(const int& index, std::vector<std::int32_t>& value) {
  readArray(index, value, [](const Json::Value& v, std::int32_t& x) { x = v.asInt(); });
}
void PacketExtractor::extractLongVector(const int& index, std::vector<std::int64_t>& value) {
  readArray(index, value, [](const Json::Value& v, std::int64_t& x) { x = v.asLong(); });
}
void PacketExtractor::extractFloatVector(const int& index, std::vector<float>& value) {
  readArray(index, value, [](const Json::Value& v, float& x) { x = v.asFloat(); });
}
void PacketExtractor::extractDoubleVector(const int& index, std::vector<double>& value) {
  readArray(index, value, [](const Json::Value& v, double& x) { x = v.asDouble(); });
}
void PacketExtractor::extractAnyWVector(const int& index, std::vector<ZUVI::AnyW>& value) {
  readArray(index, value, [this](const Json::Value& v, ZUVI::AnyW& x) { json2Any(v, x); });
}
void PacketExtractor::extractAnyAVector(const int& index, std::vector<ZUVI::AnyA>& value) {
  readArray(index, value, [this](const Json::Value& v, ZUVI::AnyA& x) { json2Any(v, x); });
}

// `count` is the array's length, and the caller is expected to call nextRecord that many times. A
// missing or non-array member throws through arrayMember before the sequence begins.
void PacketExtractor::beginRecordSequence(const int& index, std::uint64_t& count) {
  const Json::Value& array = arrayMember(index);
  count = array.size();
  sequences_.begin(current_, array, count);
}

void PacketExtractor::nextRecord(ZUVI::IRecord& record) {
  // Each call loads the next element into `record` through loadFrom with current_ set to it. A
  // false answer from sequences_ is thrown as a read without a record sequence.
  if (!sequences_.next(current_, [&](const Json::Value& element) { loadFrom(element, record); })) {
    throw InternalException("nextRecord without a record sequence");
  }
}

}  // namespace JsonEncoding
