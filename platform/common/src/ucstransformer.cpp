// Common::UCSTransformer: wide text to and from one character set.
#include "common/ucstransformer.h"

#include "iconvconversion.h"

namespace Common {

ConversionError::ConversionError(const std::string& what) : std::runtime_error(what) {}

ConversionError::~ConversionError() = default;

namespace {

// Builds, for example, "UCSTransformer::encodeTo: invalid character at offset 12"; kIncomplete
// reads "incomplete", any other result "invalid".
[[noreturn]] void Fail(IconvConversion::Result result, const char* direction, std::size_t offset) {
  std::string what =
      std::string(direction) +
      (result == IconvConversion::Result::kIncomplete ? ": incomplete character at offset "
                                                      : ": invalid character at offset ") +
      std::to_string(offset);
  throw ConversionError(what);
}

}  // namespace

UCSTransformer::UCSTransformer() : factor_(1.0) {}

UCSTransformer::~UCSTransformer() = default;

// Both conversions are dropped first, so a failed open leaves the transformer closed rather than
// on the previous set; the factor changes only on success.
bool UCSTransformer::open(const std::string& charSet, double factor) {
  encode_.reset();
  decode_.reset();
  std::string name = IconvCharSetName(charSet);
  auto encode = IconvConversion::Open(name, kWideCharSet);
  auto decode = IconvConversion::Open(kWideCharSet, name);
  if (!encode || !decode) return false;
  encode_ = std::move(encode);
  decode_ = std::move(decode);
  factor_ = factor;
  return true;
}

// Checking encode_ alone suffices: open sets both conversions or neither.
bool UCSTransformer::isOpen() const { return encode_ != nullptr; }

// out is cleared before any throw, so on every failure it is empty; the offset comes from the
// conversion.
void UCSTransformer::encodeTo(const std::wstring& in, std::string& out) {
  out.clear();
  if (!encode_) throw ConversionError("UCSTransformer::encodeTo: not open");
  std::size_t offset = 0;
  IconvConversion::Result result = encode_->FromWide(in, out, factor_, &offset);
  if (result != IconvConversion::Result::kOk) Fail(result, "UCSTransformer::encodeTo", offset);
}

// Same order as encodeTo: out is emptied, then a missing conversion or a bad input byte throws
// ConversionError.
void UCSTransformer::decodeFrom(const std::string& in, std::wstring& out) {
  out.clear();
  if (!decode_) throw ConversionError("UCSTransformer::decodeFrom: not open");
  std::size_t offset = 0;
  IconvConversion::Result result = decode_->ToWide(in, out, &offset);
  if (result != IconvConversion::Result::kOk) Fail(result, "UCSTransformer::decodeFrom", offset);
}

}  // namespace Common
