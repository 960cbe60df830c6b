// Marker scanning and rewriting (see sqltext.h). The scanner walks the text
// once, copying quoted strings, quoted identifiers and comments unchanged.
#include "sqltext.h"

#include <algorithm>
#include <climits>

#include "common/unicode.h"

namespace dbkit::detail {
namespace {

bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool isIdentChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || isDigit(c) || c == L'_' ||
         c > 0x7F;
}

// Index just past the quoted section that starts at i with quote character
// open and ends with close; a doubled close character stands for itself.
size_t skipQuoted(const std::wstring& s, size_t i, wchar_t close, bool backslash) {
  for (++i; i < s.size(); ++i) {
    if (backslash && s[i] == L'\\') {
      ++i;
    } else if (s[i] == close) {
      if (i + 1 < s.size() && s[i + 1] == close) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return s.size();
}

// For a PostgreSQL dollar quote starting at i ("$tag$"), the index past its
// end; 0 when the text at i is no dollar-quote opener.
size_t skipDollarQuoted(const std::wstring& s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && s[j] != L'$') {
    if (!isIdentChar(s[j]) || (j == i + 1 && isDigit(s[j]))) return 0;
    ++j;
  }
  if (j >= s.size()) return 0;
  std::wstring tag = s.substr(i, j - i + 1);
  size_t close = s.find(tag, j + 1);
  return close == std::wstring::npos ? s.size() : close + tag.size();
}

}  // namespace

int ParsedSql::slotOf(int n) const {
  auto it = std::find(slots.begin(), slots.end(), n);
  return it == slots.end() ? -1 : static_cast<int>(it - slots.begin());
}

ParsedSql parseSql(const std::wstring& s, const SqlDialect& d) {
  ParsedSql out;
  std::wstring text;
  text.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    wchar_t c = s[i];
    size_t end = i;
    if (c == L'\'') {
      bool escapes = d.backslashEscapes ||
                     (d.dollarQuotes && i > 0 && (s[i - 1] == L'E' || s[i - 1] == L'e') &&
                      (i < 2 || !isIdentChar(s[i - 2])));
      end = skipQuoted(s, i, L'\'', escapes);
    } else if (c == L'"') {
      end = skipQuoted(s, i, L'"', d.backslashEscapes);
    } else if (c == L'`' && d.backticks) {
      end = skipQuoted(s, i, L'`', false);
    } else if (c == L'[' && d.brackets) {
      end = skipQuoted(s, i, L']', false);
    } else if (c == L'-' && i + 1 < s.size() && s[i + 1] == L'-') {
      end = s.find(L'\n', i);
      end = end == std::wstring::npos ? s.size() : end + 1;
    } else if (c == L'/' && i + 1 < s.size() && s[i + 1] == L'*') {
      end = s.find(L"*/", i + 2);
      end = end == std::wstring::npos ? s.size() : end + 2;
    } else if (c == L'$' && d.dollarQuotes && (i == 0 || !isIdentChar(s[i - 1]))) {
      end = skipDollarQuoted(s, i);
      if (end == 0) end = i;
    } else if (c == L':' && i + 1 < s.size() && isDigit(s[i + 1]) &&
               (i == 0 || !(isIdentChar(s[i - 1]) || s[i - 1] == L':' || s[i - 1] == L']'))) {
      size_t j = i + 1;
      long n = 0;
      while (j < s.size() && isDigit(s[j])) {
        if (n < INT_MAX / 10) n = n * 10 + (s[j] - L'0');
        ++j;
      }
      if (n > 0 && n < INT_MAX / 10) {
        int slot = out.slotOf(static_cast<int>(n));
        if (slot < 0) {
          slot = static_cast<int>(out.slots.size());
          out.slots.push_back(static_cast<int>(n));
        }
        switch (d.placeholder) {
          case SqlDialect::Placeholder::NumberedQuestion:
            text += L'?' + std::to_wstring(slot + 1);
            break;
          case SqlDialect::Placeholder::Dollar: text += L'$' + std::to_wstring(slot + 1); break;
          case SqlDialect::Placeholder::Question:
            text += L'?';
            out.occurrences.push_back(slot);
            break;
        }
        i = j;
        continue;
      }
      end = j;  // ":0" is left as it stands
    }
    if (end <= i) end = i + 1;
    text.append(s, i, end - i);
    i = end;
  }
  out.text = Common::Unicode::toUtf8(text);
  return out;
}

}  // namespace dbkit::detail
