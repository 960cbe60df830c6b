// The conversion loop over iconv: whole input, growing output, no silent
// loss. Each object owns its descriptor, so threads never share state.
#include "iconvconversion.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/unicode.h"

namespace Common {

// wchar_t holds UTF-32 code points on Linux. iconv's "WCHAR_T" passes values
// beyond U+10FFFF and surrogates through unchecked; its UTF-32 converters in
// native byte order are the same encoding with checking.
static_assert(sizeof(wchar_t) == 4, "wide text is expected to be UTF-32");
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const char kWideCharSet[] = "UTF-32LE";
#else
const char kWideCharSet[] = "UTF-32BE";
#endif

namespace {

// Upper case without '-' and '_', for matching the library's own names.
std::string Key(const std::string& name) {
  std::string key;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return key;
}

// Checks strict UTF-8 (no overlong forms, surrogates or values beyond
// U+10FFFF, which iconv's UTF-8 decoder lets through). On failure stores the
// offset of the offending sequence.
IconvConversion::Result CheckUtf8(const char* text, std::size_t size, std::size_t* offset) {
  bool cutShort = false;
  if (Unicode::isValidUtf8(std::string_view(text, size), offset, &cutShort))
    return IconvConversion::Result::kOk;
  return cutShort ? IconvConversion::Result::kIncomplete : IconvConversion::Result::kInvalid;
}

}  // namespace

bool IsWideCharSetName(const std::string& name) {
  std::string key = Key(name);
  return key == "UTF16LE" || key == "WCHART";
}

std::string IconvCharSetName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::string();
  }
  std::string key = Key(name);
  if (key == "UTF8") return "UTF-8";
  if (key == "UTF16LE") return "UTF-16LE";
  if (key == "WCHART") return kWideCharSet;
  return name;
}

std::unique_ptr<IconvConversion> IconvConversion::Open(const std::string& to,
                                                       const std::string& from) {
  if (to.empty() || from.empty()) return nullptr;
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return std::unique_ptr<IconvConversion>(new IconvConversion(cd, Key(from) == "UTF8"));
}

IconvConversion::~IconvConversion() { iconv_close(cd_); }

IconvConversion::Result IconvConversion::Run(const char* in, std::size_t size, std::string& out,
                                             std::size_t hint, std::size_t* offset) {
  if (checkUtf8_) {
    std::size_t bad = 0;
    Result checked = CheckUtf8(in, size, &bad);
    if (checked != Result::kOk) {
      out.clear();
      if (offset != nullptr) *offset = bad;
      return checked;
    }
  }
  // Start from the initial shift state whatever a previous call left.
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  out.resize(hint < 16 ? 16 : hint);
  std::size_t used = 0;
  char* inPtr = const_cast<char*>(in);
  std::size_t inLeft = size;
  bool flushing = false;
  for (;;) {
    char* outPtr = &out[used];
    std::size_t outLeft = out.size() - used;
    std::size_t rc = flushing ? iconv(cd_, nullptr, nullptr, &outPtr, &outLeft)
                              : iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
    int error = errno;
    used = out.size() - outLeft;
    if (rc == static_cast<std::size_t>(-1) && error == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // A positive count means characters were replaced irreversibly: that
    // alters the text, so it fails like an invalid character.
    if (rc != 0) {
      out.clear();
      if (offset != nullptr) *offset = size - inLeft;
      return (rc == static_cast<std::size_t>(-1) && error == EINVAL) ? Result::kIncomplete
                                                                     : Result::kInvalid;
    }
    if (flushing) break;
    flushing = true;
  }
  out.resize(used);
  return Result::kOk;
}

IconvConversion::Result IconvConversion::FromWide(const std::wstring& in, std::string& out,
                                                  double factor, std::size_t* offset) {
  if (factor <= 0 || factor > 16) factor = 1.0;
  Result result =
      Run(reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t), out,
          static_cast<std::size_t>(static_cast<double>(in.size()) * factor) + 1, offset);
  if (offset != nullptr && result != Result::kOk) *offset /= sizeof(wchar_t);
  return result;
}

IconvConversion::Result IconvConversion::ToWide(const std::string& in, std::wstring& out,
                                                std::size_t* offset) {
  std::string bytes;
  Result result = Run(in.data(), in.size(), bytes, (in.size() + 1) * sizeof(wchar_t), offset);
  out.clear();
  if (result == Result::kOk) {
    out.resize(bytes.size() / sizeof(wchar_t));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(wchar_t));
  }
  return result;
}

}  // namespace Common
