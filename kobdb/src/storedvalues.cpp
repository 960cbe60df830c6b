// The labels and values every database stores alike; see storedvalues.h.
#include "kobdb/storedvalues.h"

#include <cmath>

#include "kobdb/multidimensionalidentifier.h"
#include "nametruncation.h"
#include "statement.h"

namespace kobdb {
namespace {

// Characters of a long text shown in a message.
constexpr std::size_t kShown = 32;

std::wstring Shown(const std::wstring& text) {
  // A text of up to 32 characters is quoted whole. A 40-character text shows its first 32
  // characters and then ... inside the quotes.
  if (text.size() <= kShown) return L"\"" + text + L"\"";
  return L"\"" + text.substr(0, kShown) + L"...\"";
}

// tuples is flat, with dimension entries per value. For example, with value 1, dimension 2 and
// tuples {3,4,7,9}, this reads entries 2 and 3 and gives "(7,9)". Dimension 0 gives "()".
std::wstring TupleText(const std::vector<int>& tuples, std::size_t value, std::size_t dimension) {
  std::wstring text = L"(";
  for (std::size_t k = 0; k < dimension; ++k) {
    if (k > 0) text += L',';
    text += std::to_wstring(tuples[value * dimension + k]);
  }
  return text + L")";
}

std::wstring DoubleProblem(double value) {
  // The result is a template whose %s is later filled with the tuple by UnstorableValue's at
  // lambda; a finite value gives an empty string.
  if (std::isnan(value)) return L"the value NaN at tuple %s is not a number";
  if (std::isinf(value))
    return value > 0 ? L"the value inf at tuple %s is infinite"
                     : L"the value -inf at tuple %s is infinite";
  return {};
}

// Whether `text` is a date-time of the one written form (storedvalues.h).
bool IsStoredDateTime(const std::wstring& text) {
  // YYYY-MM-DD hh:mm:ss: a digit where the pattern has one, the separators
  // where it has them.
  static constexpr wchar_t kPattern[] = L"0000-00-00 00:00:00";
  // The literal has 20 elements including its terminator, so a text must be exactly 19 characters
  // long.
  constexpr std::size_t kLength = sizeof(kPattern) / sizeof(kPattern[0]) - 1;
  if (text.size() != kLength) return false;
  for (std::size_t k = 0; k < kLength; ++k) {
    const wchar_t c = text[k];
    // A '0' in the pattern accepts any decimal digit; every other pattern character must match
    // exactly.
    if (kPattern[k] == L'0' ? (c < L'0' || c > L'9') : c != kPattern[k]) return false;
  }
  const auto field = [&](std::size_t at, std::size_t digits) {
    int value = 0;
    // Because the pattern check has passed, every character read here is a digit, so "2024" yields
    // 2024.
    for (std::size_t k = at; k < at + digits; ++k) value = value * 10 + (text[k] - L'0');
    return value;
  };
  const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  // The month is range-checked before it indexes kDays. Four digits cap the year at 9999.
  if (year < kEarliestDateTimeYear || month < 1 || month > 12 || day < 1) return false;
  // This is the Gregorian rule: 2000 is a leap year, and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For example, 2024-02-29 gets 29 days and is accepted, while 2023-02-29 gets 28 and is refused.
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Neither 24:00:00 nor a 60th second is accepted.
  return day <= days && hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace

std::wstring LabelProblem(const std::wstring& label) {
  // The NUL check comes before the length check, so a label that is both too long and holds a NUL
  // reports the NUL.
  if (HoldsNul(label))
    return L"the label " + Shown(label) + L" holds a NUL character, which no label may hold";
  const std::size_t units = IdentifierLength(label, NameMeasure::Utf16Units);
  if (units <= kLabelUnits) return {};
  return L"the label " + Shown(label) + L" is " + std::to_wstring(units) +
         L" UTF-16 code units long; a label holds at most " + std::to_wstring(kLabelUnits);
}

std::wstring UnstorableValue(const MultiDimensionalIdentifier& identifier,
                             const std::vector<int>& tuples,
                             const std::vector<double>& doubleValues,
                             const std::vector<std::wstring>& stringValues) {
  const std::size_t d = identifier.indices.size();
  const auto at = [&](std::wstring text, std::size_t value) {
    // Only whole tuples are named; a short tuple list is refused elsewhere.
    const std::wstring tuple =
        tuples.size() >= (value + 1) * d ? TupleText(tuples, value, d) : L"(?)";
    // Only the first %s is replaced.
    return text.replace(text.find(L"%s"), 2, tuple);
  };
  // Values are scanned in order and only the first problem is returned. Value kinds other than
  // these three are not checked.
  if (identifier.valueKind == MultiDimensionalIdentifier::kDouble) {
    for (std::size_t i = 0; i < doubleValues.size(); ++i) {
      const std::wstring problem = DoubleProblem(doubleValues[i]);
      if (!problem.empty()) return at(problem, i) + L", which not every database stores";
    }
  } else if (identifier.valueKind == MultiDimensionalIdentifier::kDateTime) {
    for (std::size_t i = 0; i < stringValues.size(); ++i)
      if (!IsStoredDateTime(stringValues[i]))
        return L"the date-time value " + Shown(stringValues[i]) +
               at(L" at tuple %s", i) +
               L" is not a date and time written YYYY-MM-DD hh:mm:ss from " +
               std::to_wstring(kEarliestDateTimeYear) +
               L"-01-01 00:00:00 to 9999-12-31 23:59:59, the form every database stores alike";
  } else if (identifier.valueKind == MultiDimensionalIdentifier::kString) {
    for (std::size_t i = 0; i < stringValues.size(); ++i) {
      if (HoldsNul(stringValues[i]))
        return at(L"the string value at tuple %s", i) +
               L" holds a NUL character, which not every database stores";
      // The length limit is counted in UTF-8 bytes, not in characters or UTF-16 units.
      const std::size_t bytes = IdentifierLength(stringValues[i], NameMeasure::Utf8Bytes);
      if (bytes > kStringValueBytes)
        return at(L"the string value at tuple %s", i) + L" is " + std::to_wstring(bytes) +
               L" bytes long in UTF-8; a string value holds at most " +
               std::to_wstring(kStringValueBytes);
    }
  }
  // An empty result means every value of a checked kind can be stored.
  return {};
}

}  // namespace kobdb
