// Scalar and string texts of the writers.
#include "scalartext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "bytescan.h"
#include "entrymap.h"

namespace Json {

namespace {

template <typename I>
void appendInteger(std::string& out, I value) {
  // 24 bytes hold the decimal text of any 64-bit integer, sign included.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Lays out "%#.16g" from the 16 significant digits and the decimal exponent
// that the scientific form gives, then cuts trailing zeros.
std::size_t formatDouble(char* out, double value) {
  // With precision 15 the scientific text is one digit, a point, 15 digits, then 'e', the
  // exponent's sign and its digits, so 'e' sits 17 bytes after the first digit.
  char sci[40];
  const auto result =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, 15);
  const char* end = result.ptr;
  const char* p = sci;
  std::size_t n = 0;
  if (*p == '-') out[n++] = *p++;
  char digits[16];
  digits[0] = p[0];
  std::memcpy(digits + 1, p + 2, 15);  // skip the point
  const char* e = p + 17;              // at 'e'
  const bool negativeExponent = e[1] == '-';
  int exponent = 0;
  for (const char* q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (negativeExponent) exponent = -exponent;

  // Scientific text is kept as it is below 1e-4 or from 1e16 up, as "%g" does with 16 digits.
  if (exponent < -4 || exponent >= 16) {
    std::memcpy(out + n, p, static_cast<std::size_t>(end - p));
    n += static_cast<std::size_t>(end - p);
  } else if (exponent >= 0) {
    // The first exponent + 1 digits go before the point: 1e15 writes all 16 digits, then a bare
    // point.
    std::memcpy(out + n, digits, static_cast<std::size_t>(exponent) + 1);
    n += static_cast<std::size_t>(exponent) + 1;
    out[n++] = '.';
    std::memcpy(out + n, digits + exponent + 1, static_cast<std::size_t>(15 - exponent));
    n += static_cast<std::size_t>(15 - exponent);
  } else {
    // For exponent -2, as in 0.0125, one zero follows "0." before the 16 digits.
    out[n++] = '0';
    out[n++] = '.';
    for (int i = -1; i > exponent; --i) out[n++] = '0';
    std::memcpy(out + n, digits, 16);
    n += 16;
  }

  // A bare trailing point is dropped, so 1e15 gives "1000000000000000".
  if (out[n - 1] == '.') return n - 1;
  // Text not ending in '0' needs no cut.
  if (out[n - 1] != '0') return n;
  std::size_t lastNonZero = n - 1;
  while (lastNonZero > 0 && out[lastNonZero] == '0') --lastNonZero;
  for (std::size_t i = lastNonZero + 1; i-- > 0;) {
    if (out[i] == '.') return lastNonZero + 2;   // keep one zero after it
    // Trailing zeros in an exponent are kept: 1e20 stays "1.000000000000000e+20". For 1.0 the scan
    // stops at the point and "1.0" remains.
    if (out[i] < '0' || out[i] > '9') return n;  // exponent or sign: unchanged
  }
  return n;
}

}  // namespace

bool appendDouble(std::string& out, double value) {
  // Callers learn from the false result that a non-finite number became null.
  if (!std::isfinite(value)) {
    out += "null";
    return false;
  }
  char buffer[40];
  out.append(buffer, formatDouble(buffer, value));
  return true;
}

void appendQuoted(std::string& out, const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::size_t length = text != nullptr ? std::strlen(text) : 0;
  // Room for the text and what closes the document after it, so that a long
  // text is copied into the document once.
  if (out.capacity() - out.size() < length + 16)
    out.reserve(std::max(out.size() + length + 64, 2 * out.capacity()));
  out += '"';
  const char* p = text;
  const char* const end = text + length;
  for (;;) {
    const char* run = p;
    p = ByteScan::findEscaped(p, end);
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out += '"';
}

bool appendScalar(std::string& out, const Value& value) {
  switch (value.type()) {
    case nullValue: out += "null"; return true;
    case booleanValue: out += value.asBool() ? "true" : "false"; return true;
    case byteValue: appendInteger(out, value.asByte()); return true;
    case shortValue: appendInteger(out, value.asShort()); return true;
    case intValue: appendInteger(out, value.asInt()); return true;
    case longValue: appendInteger(out, value.asLong()); return true;
    case floatValue:
    case doubleValue: return appendDouble(out, value.asDouble());
    case stringValue: appendQuoted(out, ValueInternals::text(value)); return true;
    // Arrays and objects append nothing and still give true; the writers handle them.
    case arrayValue:
    case objectValue: break;
  }
  return true;
}

const char* nonFiniteName(const Value& value) {
  const double x = value.asDouble();
  // A non-NaN value is named by its sign alone.
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace Json
