// The texts of scalars and strings, shared by both writers. Independent of
// the process locale: numbers always use '.' and no grouping.
#ifndef JSON_SRC_SCALARTEXT_H_
#define JSON_SRC_SCALARTEXT_H_

#include <string>

#include "json/value.h"

namespace Json {

// Appends "%#.16g" of value with redundant trailing zeros cut (one stays after
// the point; a bare trailing point goes). Infinite and NaN values give "null"
// and the result false.
bool appendDouble(std::string& out, double value);

// Appends text (up to its terminating zero; nullptr as "") in double quotes
// with the JSON escapes; bytes from 0x80 up pass unchanged.
void appendQuoted(std::string& out, const char* text);

// Appends the text of a null, bool, number or string value. Returns false
// when a non-finite float or double was written as null.
bool appendScalar(std::string& out, const Value& value);

// The name of a non-finite number ("nan", "inf", "-inf") for log lines.
const char* nonFiniteName(const Value& value);

}  // namespace Json

#endif  // JSON_SRC_SCALARTEXT_H_
