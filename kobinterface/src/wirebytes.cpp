// The wire measure of the service's records: each encoding's layout, counted
// instead of written. The binary encoding writes a count of 8 bytes before
// every text, vector and sequence and the values as they lie in memory; the
// JSON encoding writes a record as an object of named members, vectors and
// sequences as arrays, texts in UTF-8 with the escapes of json/scalartext,
// doubles as "%#.16g" with redundant zeros cut (json/scalartext), compact.
// A JSON reader takes, per value it makes: an array or object 64 bytes, a
// member 96 bytes and its name, an array element 16 bytes, a text its
// escaped bytes and 16 (json/reader.cpp).
#include "kobinterface/wirebytes.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "zuvi/packetinserter.h"

namespace kob {

namespace {

// What the JSON reader takes for the values it makes.
constexpr std::size_t kContainerTree = 64;
constexpr std::size_t kMemberTree = 96;  // its node and the allocation of its name
constexpr std::size_t kElementTree = 16;
constexpr std::size_t kTextTree = 16;

// The binary encoding's count before a text, vector or sequence.
constexpr std::size_t kCount = 8;

std::size_t Utf8Bytes(wchar_t c) {
  const auto code = static_cast<std::uint32_t>(c);
  if (code < 0x80) return 1;
  if (code < 0x800) return 2;
  if (code < 0x10000) return 3;
  return 4;
}

std::size_t Utf8Bytes(const std::wstring& text) {
  std::size_t bytes = 0;
  for (const wchar_t c : text) bytes += Utf8Bytes(c);
  return bytes;
}

// A text's bytes between the quotes of a JSON string.
std::size_t EscapedBytes(const std::wstring& text) {
  std::size_t bytes = 0;
  for (const wchar_t c : text) {
    switch (c) {
      case L'"':
      case L'\\':
      case L'\b':
      case L'\f':
      case L'\n':
      case L'\r':
      case L'\t': bytes += 2; break;
      default: bytes += static_cast<std::uint32_t>(c) < 0x20 ? 6 : Utf8Bytes(c);
    }
  }
  return bytes;
}

// A narrow text in the process's character set: at most three bytes of
// UTF-8 a byte, each escaped at most to six.
std::size_t NarrowBytes(const std::string& text) { return 3 * text.size(); }
std::size_t NarrowEscapedBytes(const std::string& text) { return 6 * text.size(); }

std::size_t Digits(std::int64_t value) {
  std::size_t digits = value < 0 ? 2 : 1;
  std::uint64_t magnitude =
      value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : std::uint64_t(value);
  while (magnitude >= 10) {
    magnitude /= 10;
    ++digits;
  }
  return digits;
}

// The JSON text of a double: its 16 significant digits laid out as "%.16g"
// lays them out, with the ".0" the writer keeps on a whole number; the
// writer's exponent form keeps every digit (23 characters at most).
std::size_t DoubleText(double value) {
  char text[40];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 16);
  if (result.ec != std::errc()) return 23;
  const std::size_t length = static_cast<std::size_t>(result.ptr - text);
  if (std::memchr(text, 'e', length) != nullptr || std::memchr(text, 'n', length) != nullptr)
    return 23;  // the exponent form, or "null" for inf and nan
  return length + 2;
}

std::size_t JsonMeasure(std::size_t text, std::size_t tree) {
  return std::max(text, (tree + WireBytes::kTreeShare - 1) / WireBytes::kTreeShare);
}

// Counts what a record writes: binary bytes, or JSON text and reader bytes.
class Counter : public ZUVI::IPacketInserter {
 public:
  explicit Counter(bool json) : json_(json) {}

  std::size_t Measure() const { return json_ ? JsonMeasure(text_, tree_) : text_; }

  // A record where a member, a sequence's element or nothing stands.
  void Object(const ZUVI::IRecord& record) {
    if (json_) {
      text_ += 2;
      tree_ += kContainerTree;
    }
    record.store(*this);
  }
  void Element() {
    if (json_) {
      text_ += 1;
      tree_ += kElementTree;
    }
  }
  void EmptyArray() {
    if (json_) {
      text_ += 2;
      tree_ += kContainerTree;
    } else {
      text_ += kCount;
    }
  }

  ZUVI::IPacket* getPacket() override { return nullptr; }
  void pushFieldNames(ZUVI::FieldNames names) override { names_.push_back(names); }
  void popFieldNames() override { names_.pop_back(); }

  void insertWString(const int& i, const std::wstring& v) override {
    Member(i);
    Text(EscapedBytes(v), kCount + Utf8Bytes(v));
  }
  void insertString(const int& i, const std::string& v) override {
    Member(i);
    Text(NarrowEscapedBytes(v), kCount + NarrowBytes(v));
  }
  void insertBool(const int& i, const bool&) override { Scalar(i, 5, 1); }
  void insertByte(const int& i, const std::uint8_t& v) override { Scalar(i, Digits(v), 1); }
  void insertShort(const int& i, const std::int16_t& v) override { Scalar(i, Digits(v), 2); }
  void insertInt(const int& i, const std::int32_t& v) override { Scalar(i, Digits(v), 4); }
  void insertLong(const int& i, const std::int64_t& v) override { Scalar(i, Digits(v), 8); }
  void insertFloat(const int& i, const float& v) override { Scalar(i, DoubleText(v), 4); }
  void insertDouble(const int& i, const double& v) override { Scalar(i, DoubleText(v), 8); }
  void insertRecord(const int& i, const ZUVI::IRecord& v) override {
    Member(i);
    Object(v);
  }
  void insertAny(const int&, const ZUVI::AnyW&) override { NotMeasured(); }
  void insertAny(const int&, const ZUVI::AnyA&) override { NotMeasured(); }

  void insertWStringVector(const int& i, const std::vector<std::wstring>& v) override {
    Array(i);
    for (const std::wstring& s : v) {
      Element();
      Text(EscapedBytes(s), kCount + Utf8Bytes(s));
    }
  }
  void insertStringVector(const int& i, const std::vector<std::string>& v) override {
    Array(i);
    for (const std::string& s : v) {
      Element();
      Text(NarrowEscapedBytes(s), kCount + NarrowBytes(s));
    }
  }
  void insertBoolVector(const int& i, const std::vector<bool>& v) override {
    Numbers(i, v.size(), 5 * v.size(), 1);
  }
  void insertByteVector(const int& i, const std::vector<std::uint8_t>& v) override {
    // JSON writes them as one base64 text.
    Member(i);
    Text((v.size() + 2) / 3 * 4, kCount + v.size());
  }
  void insertShortVector(const int& i, const std::vector<std::int16_t>& v) override {
    Numbers(i, v.size(), DigitsOf(v), 2);
  }
  void insertIntVector(const int& i, const std::vector<std::int32_t>& v) override {
    Numbers(i, v.size(), DigitsOf(v), 4);
  }
  void insertLongVector(const int& i, const std::vector<std::int64_t>& v) override {
    Numbers(i, v.size(), DigitsOf(v), 8);
  }
  void insertFloatVector(const int& i, const std::vector<float>& v) override {
    std::size_t text = 0;
    if (json_)
      for (const float f : v) text += DoubleText(f);
    Numbers(i, v.size(), text, 4);
  }
  void insertDoubleVector(const int& i, const std::vector<double>& v) override {
    std::size_t text = 0;
    if (json_)
      for (const double d : v) text += DoubleText(d);
    Numbers(i, v.size(), text, 8);
  }
  void insertAnyWVector(const int&, const std::vector<ZUVI::AnyW>&) override { NotMeasured(); }
  void insertAnyAVector(const int&, const std::vector<ZUVI::AnyA>&) override { NotMeasured(); }

  void beginRecordSequence(const int& i, const std::uint64_t&) override { Array(i); }
  void nextRecord(const ZUVI::IRecord& record) override {
    Element();
    Object(record);
  }

 private:
  template <class T>
  std::size_t DigitsOf(const std::vector<T>& values) const {
    std::size_t text = 0;
    if (json_)
      for (const T v : values) text += Digits(v);
    return text;
  }

  // The name and separator of a JSON member.
  void Member(int index) {
    if (!json_) return;
    const std::size_t name = std::strlen(names_.back()[index]);
    text_ += name + 4;
    tree_ += kMemberTree + name;
  }
  void Scalar(int index, std::size_t jsonText, std::size_t binary) {
    Member(index);
    text_ += json_ ? jsonText : binary;
  }
  // A text: its JSON string (escaped bytes in quotes) or its binary bytes.
  void Text(std::size_t escaped, std::size_t binary) {
    if (json_) {
      text_ += escaped + 2;
      tree_ += escaped + kTextTree;
    } else {
      text_ += binary;
    }
  }
  void Array(int index) {
    Member(index);
    EmptyArray();
  }
  // `count` numbers whose JSON texts take `jsonText` bytes together, of
  // `binary` bytes each.
  void Numbers(int index, std::size_t count, std::size_t jsonText, std::size_t binary) {
    Array(index);
    if (json_) {
      text_ += jsonText + count;
      tree_ += kElementTree * count;
    } else {
      text_ += binary * count;
    }
  }
  [[noreturn]] static void NotMeasured() {
    throw std::logic_error("kob::WireBytes: dynamic values are not measured");
  }

  const bool json_;
  std::size_t text_ = 0;
  std::size_t tree_ = 0;
  std::vector<ZUVI::FieldNames> names_;
};

template <class Count>
std::size_t Larger(WireBytes::Encoding encoding, Count count) {
  switch (encoding) {
    case WireBytes::Encoding::kBinary: return count(false);
    case WireBytes::Encoding::kJson: return count(true);
    case WireBytes::Encoding::kEither: break;
  }
  return std::max(count(false), count(true));
}

}  // namespace

const char* WireBytes::Name() const {
  switch (encoding_) {
    case Encoding::kBinary: return "binary";
    case Encoding::kJson: return "json";
    case Encoding::kEither: break;
  }
  return "binary or json";
}

std::size_t WireBytes::Int(std::int32_t value) const {
  return Larger(encoding_, [&](bool json) {
    return json ? JsonMeasure(Digits(value) + 1, kElementTree) : std::size_t(4);
  });
}

std::size_t WireBytes::Double(double value) const {
  return Larger(encoding_, [&](bool json) {
    return json ? JsonMeasure(DoubleText(value) + 1, kElementTree) : std::size_t(8);
  });
}

std::size_t WireBytes::Text(const std::wstring& text) const {
  return Larger(encoding_, [&](bool json) {
    if (!json) return kCount + Utf8Bytes(text);
    const std::size_t escaped = EscapedBytes(text);
    return JsonMeasure(escaped + 3, kElementTree + escaped + kTextTree);
  });
}

std::size_t WireBytes::Record(const ZUVI::IRecord& record) const {
  return Larger(encoding_, [&](bool json) {
    Counter counter(json);
    counter.Object(record);
    return counter.Measure();
  });
}

std::size_t WireBytes::Element(const ZUVI::IRecord& record) const {
  return Larger(encoding_, [&](bool json) {
    Counter counter(json);
    counter.Element();
    counter.Object(record);
    return counter.Measure();
  });
}

std::size_t WireBytes::EmptySequence() const {
  return Larger(encoding_, [&](bool json) {
    Counter counter(json);
    counter.EmptyArray();
    return counter.Measure();
  });
}

}  // namespace kob
