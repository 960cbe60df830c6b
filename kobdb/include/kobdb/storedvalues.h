// What every database stores alike of the labels and values a commit writes,
// and the checks that find the rest before any statement runs.
//
// - A label holds at most kLabelUnits UTF-16 code units: its column is 128
//   characters on SQL Server and 512 bytes of UTF-8 on MySQL.
// - A label holds no NUL character (no database keeps one in a name).
// - A string value holds at most kStringValueBytes bytes of UTF-8: MySQL's
//   text column holds no more. It holds no NUL character: PostgreSQL's text
//   cannot.
// - A double is finite: MySQL refuses NaN and the infinities, SQLite stores
//   NaN as NULL. Both zeros are written as 0.0: SQLite and MySQL keep no sign
//   of zero. Every other double reads back as it was written.
// - A date-time value is written "YYYY-MM-DD hh:mm:ss" (digits, hours 00 to
//   23, no fraction of a second, no time zone), a day of the Gregorian
//   calendar from 1753-01-01 00:00:00 to 9999-12-31 23:59:59, and reads back
//   as written. SQLite keeps the text as it comes; PostgreSQL's timestamp
//   and MySQL's datetime read any other form their own way (or refuse it
//   only when the commit writes it), MySQL's and SQL Server's datetime drop
//   or round fractions of a second, and SQL Server's begins in 1753.
//
// The service refuses a commit holding anything else before its thread
// starts; the database layer refuses it again before its first statement, so
// that no database is asked to store it.
#ifndef KOBDB_STOREDVALUES_H_
#define KOBDB_STOREDVALUES_H_

#include <cstddef>
#include <string>
#include <vector>

class MultiDimensionalIdentifier;

namespace kobdb {

inline constexpr std::size_t kLabelUnits = 128;
inline constexpr std::size_t kStringValueBytes = 65535;
inline constexpr int kEarliestDateTimeYear = 1753;

// Why the label cannot be stored alike on every database; empty when it can.
std::wstring LabelProblem(const std::wstring& label);

// The first of the values (the vector of the identifier's kind, with
// `dimension` tuple numbers per value) that cannot be stored alike on every
// database, named with its tuple: "the value NaN at tuple (3,2020) is not a
// number, which not every database stores"; empty when every one can.
std::wstring UnstorableValue(const MultiDimensionalIdentifier& identifier,
                             const std::vector<int>& tuples,
                             const std::vector<double>& doubleValues,
                             const std::vector<std::wstring>& stringValues);

// The double as it is written: 0.0 for either zero.
inline double StoredDouble(double value) { return value == 0.0 ? 0.0 : value; }

}  // namespace kobdb

#endif  // KOBDB_STOREDVALUES_H_
