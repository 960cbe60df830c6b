// The conversion loop over iconv: whole input, growing output, no silent
// loss. Each object owns its descriptor, so threads never share state.
#include "iconvconversion.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace Common {

const char kWideCharSet[] = "WCHAR_T";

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

std::unique_ptr<IconvConversion> IconvConversion::Open(const std::string& to, const std::string& from) {
  if (to.empty() || from.empty()) return nullptr;
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return std::unique_ptr<IconvConversion>(new IconvConversion(cd));
}

IconvConversion::~IconvConversion() { iconv_close(cd_); }

IconvConversion::Result IconvConversion::Run(const char* in, std::size_t size, std::string& out,
                                             std::size_t hint, std::size_t* offset) {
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

IconvConversion::Result IconvConversion::FromWide(const std::wstring& in, std::string& out, double factor,
                                                  std::size_t* offset) {
  if (factor <= 0 || factor > 16) factor = 1.0;
  Result result = Run(reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t), out,
                      static_cast<std::size_t>(static_cast<double>(in.size()) * factor) + 1, offset);
  if (offset != nullptr && result != Result::kOk) *offset /= sizeof(wchar_t);
  return result;
}

IconvConversion::Result IconvConversion::ToWide(const std::string& in, std::wstring& out, std::size_t* offset) {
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
