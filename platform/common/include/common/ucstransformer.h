// Conversion between wide text (std::wstring, the platform's wchar_t
// encoding) and one named character set, throwing on failure.
//
// Accepted names are those of Common::CharSetConverter. A transformer keeps
// conversion state: use it from one thread at a time.
#ifndef COMMON_UCSTRANSFORMER_H_
#define COMMON_UCSTRANSFORMER_H_

#include <memory>
#include <stdexcept>
#include <string>

namespace Common {

class IconvConversion;

// Thrown when text cannot be converted (invalid or unrepresentable
// characters, a cut sequence at the end) or the transformer is not open.
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(const std::string& what);
  ~ConversionError() override;
};

class UCSTransformer {
 public:
  UCSTransformer();
  ~UCSTransformer();
  UCSTransformer(const UCSTransformer&) = delete;
  UCSTransformer& operator=(const UCSTransformer&) = delete;

  // Prepares conversion between wide text and `charSet`. `factor` is a sizing
  // hint (1.0 by callers). Returns false when the name is not accepted.
  bool open(const std::string& charSet, double factor = 1.0);
  bool isOpen() const;

  // Wide text to the character set; replaces `out`. Throws ConversionError.
  void encodeTo(const std::wstring& in, std::string& out);
  // Text in the character set to wide text; replaces `out`. Throws
  // ConversionError.
  void decodeFrom(const std::string& in, std::wstring& out);

 private:
  std::unique_ptr<IconvConversion> encode_;
  std::unique_ptr<IconvConversion> decode_;
  double factor_;
};

}  // namespace Common

#endif  // COMMON_UCSTRANSFORMER_H_
