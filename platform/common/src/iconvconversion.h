// Internal: one iconv conversion descriptor and the character-set naming
// rules shared by CharSetConverter and UCSTransformer.
#ifndef COMMON_SRC_ICONVCONVERSION_H_
#define COMMON_SRC_ICONVCONVERSION_H_

#include <iconv.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Common {

// iconv's name for the platform's wchar_t encoding (UTF-32, native order).
extern const char kWideCharSet[];

// True for the names that stand for wide text ("UTF16LE", "WCHAR_T", in any
// case, with or without '-' and '_').
bool IsWideCharSetName(const std::string& name);

// The iconv name for a name the library accepts, or "" when it is refused
// (empty, or carrying an iconv "//" suffix). "UTF8" becomes "UTF-8" and
// "UTF16LE" becomes "UTF-16LE"; wide names on a wide side are resolved by the
// caller.
std::string IconvCharSetName(const std::string& name);

class IconvConversion {
 public:
  enum class Result { kOk, kInvalid, kIncomplete };

  // Null when iconv does not know one of the names.
  static std::unique_ptr<IconvConversion> Open(const std::string& to, const std::string& from);
  ~IconvConversion();
  IconvConversion(const IconvConversion&) = delete;
  IconvConversion& operator=(const IconvConversion&) = delete;

  // Converts `size` bytes at `in` and replaces `out` with the result, growing
  // it as needed (`hint` is the first guess of its size). On failure `out` is
  // empty and `*offset` (if given) is the input byte offset of the problem.
  Result Run(const char* in, std::size_t size, std::string& out, std::size_t hint,
             std::size_t* offset = nullptr);

  // Wide and narrow conveniences around Run.
  Result FromWide(const std::wstring& in, std::string& out, double factor,
                  std::size_t* offset = nullptr);
  Result ToWide(const std::string& in, std::wstring& out, std::size_t* offset = nullptr);

 private:
  IconvConversion(iconv_t cd, bool checkUtf8) : cd_(cd), checkUtf8_(checkUtf8) {}
  iconv_t cd_;
  bool checkUtf8_;  // the source is UTF-8: check it strictly first
};

}  // namespace Common

#endif  // COMMON_SRC_ICONVCONVERSION_H_
