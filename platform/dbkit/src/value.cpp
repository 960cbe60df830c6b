// Param setters and Field conversions.
#include "dbkit/value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/unicode.h"

namespace dbkit {
namespace {

using detail::Value;

std::string numberText(const Value& v) {
  char buf[64];
  std::to_chars_result r;
  if (v.kind == Value::Kind::Int) {
    r = std::to_chars(buf, buf + sizeof buf, v.i);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v.d);
  }
  return std::string(buf, r.ptr);
}

// atoi-like: leading blanks, optional sign, digits; saturates on overflow.
std::int64_t parseInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Stops taking digits once another could overflow int64, so an over-long number keeps only its
    // leading digits.
    if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) break;
    n = n * 10 + (s[i] - '0');
  }
  // For "  -42abc", the blanks are skipped, the sign is read, 42 is taken and parsing stops at
  // 'a', giving -42.
  return negative ? -n : n;
}

}  // namespace

void Param::setText(std::wstring_view value) {
  value_.kind = Value::Kind::Text;
  // Text is held as UTF-8, and the field side decodes it again with fromUtf8.
  Common::Unicode::assignUtf8(value_.text, value);
}

void Param::setInt(std::int32_t value) {
  value_.kind = Value::Kind::Int;
  value_.i = value;
}

void Param::setDouble(double value) {
  value_.kind = Value::Kind::Double;
  value_.d = value;
}

std::string Field::asNarrowText() const {
  switch (value_.kind) {
    case Value::Kind::Null: return {};
    case Value::Kind::Text: return value_.text;
    // Int and Double values become their decimal text through numberText.
    default: return numberText(value_);
  }
}

std::wstring Field::asText() const {
  return value_.kind == Value::Kind::Text ? Common::Unicode::fromUtf8(value_.text)
                                          : Common::Unicode::fromUtf8(asNarrowText());
}

std::int32_t Field::asInt() const {
  switch (value_.kind) {
    case Value::Kind::Null: return 0;
    // The int64 value is narrowed by the cast, with no range check.
    case Value::Kind::Int: return static_cast<std::int32_t>(value_.i);
    case Value::Kind::Double:
      // Values that are not finite or lie beyond about the int64 range give 0, which keeps the
      // cast to int64 defined. Fractions are truncated toward zero, so -2.7 gives -2.
      if (!std::isfinite(value_.d) || std::fabs(value_.d) >= 9.2e18) return 0;
      return static_cast<std::int32_t>(static_cast<std::int64_t>(value_.d));
    // Parsed as int64 first, then narrowed like the Int case.
    case Value::Kind::Text: return static_cast<std::int32_t>(parseInt(value_.text));
  }
  return 0;
}

double Field::asDouble() const {
  switch (value_.kind) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Int: return static_cast<double>(value_.i);
    case Value::Kind::Double: return value_.d;
    case Value::Kind::Text: {
      // strtod would follow the locale's decimal point; from_chars does not.
      const char* p = value_.text.c_str();
      while (*p != 0 && std::isspace(static_cast<unsigned char>(*p))) ++p;
      // from_chars refuses a leading '+', so it is skipped here. On a parse failure d keeps 0, so
      // "abc" reads as 0.
      if (*p == '+') ++p;
      double d = 0;
      std::from_chars(p, value_.text.c_str() + value_.text.size(), d);
      return d;
    }
  }
  return 0;
}

}  // namespace dbkit
