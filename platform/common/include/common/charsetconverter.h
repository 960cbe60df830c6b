// Conversion of text between two named character sets (iconv underneath).
//
// Names: "UTF8" and "UTF-8"; "UTF16LE" (and "UTF-16LE"), which on the wide
// side of a conversion (std::wstring in or out) means the platform's wchar_t
// encoding (UTF-32 on Linux) and in narrow-to-narrow conversion means
// UTF-16LE bytes; "WCHAR_T", the wchar_t encoding on either side; the current
// locale's codeset (getCurrentLocaleCharSet); and any other name iconv
// accepts. UTF-8 input is checked strictly (no overlong forms, surrogates or
// values beyond U+10FFFF), and so is wide input. Names are matched without regard to case.
// Empty names and names with iconv suffixes ("//IGNORE", "//TRANSLIT") are
// refused, since they would drop or alter text silently.
//
// Errors: a conversion whose input is not valid in the source set (or holds a
// character the target set cannot represent, or ends in a cut sequence)
// returns false and leaves the output empty; nothing is ever cut silently.
//
// One converter keeps conversion state: use it from one thread at a time.
// Separate converters are independent. Every conversion starts from the
// initial state, whatever the previous one left. Where short texts are
// converted often on many threads, ofThisThread gives each thread converters
// of its own that are opened once and kept.
#ifndef COMMON_CHARSETCONVERTER_H_
#define COMMON_CHARSETCONVERTER_H_

#include <memory>
#include <string>

namespace Common {

class IconvConversion;

class CharSetConverter {
 public:
  CharSetConverter();
  ~CharSetConverter();
  CharSetConverter(const CharSetConverter&) = delete;
  CharSetConverter& operator=(const CharSetConverter&) = delete;

  // Prepares conversion from `source` to `target`. Returns false, and leaves
  // the converter closed, when a name is not accepted. Reopening replaces a
  // previous pair.
  bool open(const std::string& source, const std::string& target);
  bool isOpen() const;
  void close();

  // Convert the whole input; the output is replaced. `factor` is a sizing
  // hint (expected output bytes per input unit), 1.0 by callers; it never
  // limits the output. Return false when the converter is not open, when the
  // wide side does not suit the opened names (a wide overload needs
  // "UTF16LE"/"WCHAR_T" on its wide side) or when the input is invalid.
  bool convert(const std::string& in, std::string& out, double factor = 1.0);
  bool convert(const std::wstring& in, std::string& out, double factor = 1.0);
  bool convert(const std::string& in, std::wstring& out);

  // The current locale's character-set name (nl_langinfo(CODESET), e.g.
  // "UTF-8"). Returns false when the system gives none.
  static bool getCurrentLocaleCharSet(std::string& name);

  // The calling thread's own converter from `source` to `target`, opened on
  // the thread's first ask for that pair and kept until the thread ends.
  // Null when a name is not accepted (that answer is kept too), and on a
  // thread whose converters have already gone at its end. The converter
  // belongs to the calling thread: use it there, for the conversion at hand,
  // and neither close nor reopen it.
  static CharSetConverter* ofThisThread(const std::string& source, const std::string& target);

 private:
  std::unique_ptr<IconvConversion> narrow_;   // source -> target, bytes
  std::unique_ptr<IconvConversion> wideIn_;   // wchar_t -> target
  std::unique_ptr<IconvConversion> wideOut_;  // source -> wchar_t
};

}  // namespace Common

#endif  // COMMON_CHARSETCONVERTER_H_
