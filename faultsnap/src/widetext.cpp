// UTF-8 and wide text (see widetext.h).
#include "widetext.h"

#include "common/charsetconverter.h"
#include "signalsafe.h"

namespace ZeltoCommon {

std::string ToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) {
    char bytes[4];
    out.append(bytes, EncodeUtf8(*text, bytes));
  }
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  Common::CharSetConverter converter;
  if (converter.open("UTF-8", "WCHAR_T") && converter.convert(text, out)) return out;
  // Whatever a failed conversion left is dropped; then every byte, even one of a valid sequence,
  // becomes one wide character of its value, so 0xC3 0xA9 gives two characters.
  out.clear();
  for (unsigned char c : text) out += static_cast<wchar_t>(c);
  return out;
}

}  // namespace ZeltoCommon
