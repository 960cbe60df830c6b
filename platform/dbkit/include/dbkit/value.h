// Typed values of parameters and fields: the parameter set on a marker ":n"
// and the field read from a fetched row.
#ifndef DBKIT_VALUE_H_
#define DBKIT_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace dbkit {

namespace detail {
// One value as it crosses between the kit and a client library. Text is kept
// as UTF-8.
struct Value {
  enum class Kind { Null, Int, Double, Text };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  double d = 0;
  std::string text;
};
}  // namespace detail

// The value bound to one marker ":n" of a command. A marker whose parameter
// was never set is bound as NULL. Values stay set across executions until
// the command gets a new text.
class Param {
 public:
  void setText(std::wstring_view value);
  void setInt(std::int32_t value);
  void setDouble(double value);

  const detail::Value& value() const { return value_; }

 private:
  detail::Value value_;
};

// One field of the current row, at a position of the select list. NULL reads
// as 0, 0.0 or empty text. Conversions: text to a number parses a leading
// decimal number (leading blanks, an optional sign; no digits give 0); a
// number to text gives its shortest decimal form.
class Field {
 public:
  std::wstring asText() const;
  // The text as UTF-8 (narrow) bytes.
  std::string asNarrowText() const;
  // Integer values outside the 32-bit range keep their low 32 bits.
  std::int32_t asInt() const;
  double asDouble() const;

  detail::Value& value() { return value_; }
  const detail::Value& value() const { return value_; }

 private:
  detail::Value value_;
};

}  // namespace dbkit

#endif  // DBKIT_VALUE_H_
