// The program directory and its wide form.
#include "programdirectory.h"

std::string ProgramDirectory(const char* programPath) {
  std::string path = programPath ? programPath : "";
  for (char& c : path)
    if (c == '\\') c = '/';
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::wstring WidenLeniently(const std::string& text) {
  std::wstring out;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0, minimum = 0;
    if (lead < 0x80) length = 1, value = lead;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1F, minimum = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0F, minimum = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, value = lead & 0x07, minimum = 0x10000;
    std::size_t taken = 1;
    bool valid = length != 0 && i + length <= text.size();
    for (; valid && taken < length; ++taken) {
      if ((byte(i + taken) & 0xC0) != 0x80) valid = false;
      else value = (value << 6) | (byte(i + taken) & 0x3F);
    }
    if (valid && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) valid = false;
    if (valid) {
      out += static_cast<wchar_t>(value);
      i += length;
    } else {
      out += L'\uFFFD';
      i += 1;
    }
  }
  return out;
}
