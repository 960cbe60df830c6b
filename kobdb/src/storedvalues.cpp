// The labels and values every database stores alike; see storedvalues.h.
#include "kobdb/storedvalues.h"

#include <cmath>

#include "kobdb/multidimensionalidentifier.h"
#include "nametruncation.h"

namespace kobdb {
namespace {

// Characters of a long text shown in a message.
constexpr std::size_t kShown = 32;

std::wstring Shown(const std::wstring& text) {
  if (text.size() <= kShown) return L"\"" + text + L"\"";
  return L"\"" + text.substr(0, kShown) + L"...\"";
}

std::wstring TupleText(const std::vector<int>& tuples, std::size_t value, std::size_t dimension) {
  std::wstring text = L"(";
  for (std::size_t k = 0; k < dimension; ++k) {
    if (k > 0) text += L',';
    text += std::to_wstring(tuples[value * dimension + k]);
  }
  return text + L")";
}

std::wstring DoubleProblem(double value) {
  if (std::isnan(value)) return L"the value NaN at tuple %s is not a number";
  if (std::isinf(value))
    return value > 0 ? L"the value inf at tuple %s is infinite"
                     : L"the value -inf at tuple %s is infinite";
  return {};
}

}  // namespace

std::wstring LabelProblem(const std::wstring& label) {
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
    return text.replace(text.find(L"%s"), 2, tuple);
  };
  if (identifier.valueKind == MultiDimensionalIdentifier::kDouble) {
    for (std::size_t i = 0; i < doubleValues.size(); ++i) {
      const std::wstring problem = DoubleProblem(doubleValues[i]);
      if (!problem.empty()) return at(problem, i) + L", which not every database stores";
    }
  } else if (identifier.valueKind == MultiDimensionalIdentifier::kString) {
    for (std::size_t i = 0; i < stringValues.size(); ++i) {
      const std::size_t bytes = IdentifierLength(stringValues[i], NameMeasure::Utf8Bytes);
      if (bytes > kStringValueBytes)
        return at(L"the string value at tuple %s", i) + L" is " + std::to_wstring(bytes) +
               L" bytes long in UTF-8; a string value holds at most " +
               std::to_wstring(kStringValueBytes);
    }
  }
  return {};
}

}  // namespace kobdb
