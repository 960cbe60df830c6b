// The JSON reader: tokens, values, typed numbers, strings with \u escapes,
// comments and error recovery.
#include "json/reader.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>

#include "bytescan.h"
#include "common/unicode.h"
#include "entrymap.h"
#include "json/valueallocator.h"

namespace Json {

namespace {

// What the memory limit counts, besides each value's own 16 bytes: an
// array's or object's entries, an object member's map node, and the
// allocator's share of every allocation.
constexpr std::size_t kContainerBytes = 64;
constexpr std::size_t kMemberBytes = 80;
constexpr std::size_t kAllocationBytes = 16;

// Reports whether a CR or LF lies in [begin, end); readComment uses it to tell a comment on a
// value's own line from one on a later line.
bool containsNewLine(const char* begin, const char* end) {
  for (; begin < end; ++begin) {
    if (*begin == '\n' || *begin == '\r') return true;
  }
  return false;
}

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Where a decoded string goes: a standard string, or a buffer known to be
// large enough (a decoded string never takes more bytes than its token).
struct StringSink {
  std::string& out;
  void append(const char* begin, const char* end) { out.append(begin, end); }
  void push(char c) { out += c; }
};
struct BufferSink {
  char* out;
  std::size_t length = 0;
  void append(const char* begin, const char* end) {
    std::memcpy(out + length, begin, static_cast<std::size_t>(end - begin));
    length += static_cast<std::size_t>(end - begin);
  }
  void push(char c) { out[length++] = c; }
};

template <class Sink>
void appendUtf8(Sink& out, unsigned codePoint) {
  char bytes[4];
  const std::size_t count = Common::Unicode::encodeUtf8(codePoint, bytes);
  out.append(bytes, bytes + count);
}

// The longest prefix of [begin, end) that forms a number, as the standard
// formatted scan with "%lf" reads it, but in the "C" locale whatever the
// process locale is.
bool scanDouble(const char* begin, const char* end, double& value) {
  // from_chars never consults the locale; on success value holds the parsed prefix, and a text
  // with no number at all fails here.
  const auto result = std::from_chars(begin, end, value, std::chars_format::general);
  if (result.ec == std::errc()) return true;
  if (result.ec != std::errc::result_out_of_range) return false;
  // Overflow and underflow: strtod's answer (an infinity, a denormal or 0).
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(begin, end);
  value = strtod_l(text.c_str(), nullptr, cLocale);
  return true;
}

}  // namespace

Reader::Reader() = default;
Reader::~Reader() = default;

// The copy in document_ outlives the call, so the token pointers that errors_ keeps stay valid
// even if the caller's string changes.
bool Reader::parse(const std::string& document, Value& root, bool collectComments) {
  document_ = document;
  return parse(document_.data(), document_.data() + document_.size(), root, collectComments);
}

bool Reader::parse(std::istream& stream, Value& root, bool collectComments) {
  document_.clear();
  // Reads up to the first 0xFF byte or the end of the stream; a 0xFF byte never occurs in UTF-8,
  // so UTF-8 input is read whole.
  std::getline(stream, document_, static_cast<char>(0xFF));
  return parse(document_.data(), document_.data() + document_.size(), root, collectComments);
}

// keep_ points at path only during this call; keepAllFrom_ starts one past the path length, and
// readObject moves it when it reaches the path's last name.
bool Reader::parsePath(const char* begin, const char* end, const std::vector<std::string>& path,
                       Value& root) {
  keep_ = &path;
  keepAllFrom_ = path.size() + 1;
  const bool successful = parse(begin, end, root, false);
  keep_ = nullptr;
  return successful;
}

// Reports only whether the member named by the path's last element was read without error, so a
// syntax error after that value still gives true.
bool Reader::parsePathOfStart(const char* begin, const char* end,
                              const std::vector<std::string>& path, Value& root) {
  pathRead_ = false;
  parsePath(begin, end, path, root);
  return pathRead_;
}

// Charges bytes to memoryUsed_, which parse resets; a memoryLimit_ of 0 means no limit. Once it is
// exceeded, one error is recorded and current_ jumps to end_, so every later token reads as the
// end of the text.
bool Reader::take(std::size_t bytes, const Token& token) {
  memoryUsed_ += bytes;
  if (memoryLimit_ == 0 || memoryUsed_ <= memoryLimit_) return true;
  exceededLimit_ = true;
  addError("Document too large: its values would take more than " + std::to_string(memoryLimit_) +
               " bytes",
           token);
  current_ = end_;  // nothing more is read
  return false;
}

// Checks one value's syntax and moves current_ past it without building anything; depth counts the
// enclosing containers, and the same nesting limit as readValue applies.
bool Reader::skipValue(std::size_t depth) {
  Token token;
  skipCommentTokens(token);
  switch (token.type) {
    case tokenString:
    case tokenNumber:
    case tokenTrue:
    case tokenFalse:
    case tokenNull: return true;
    case tokenObjectBegin:
    case tokenArrayBegin: break;
    default: return addError("Syntax error: value, object or array expected.", token);
  }
  if (depth >= static_cast<std::size_t>(kMaxNestingDepth)) {
    return addError("Nesting too deep: arrays and objects may nest at most " +
                        std::to_string(kMaxNestingDepth) + " levels",
                    token);
  }
  const bool object = token.type == tokenObjectBegin;
  const TokenType close = object ? tokenObjectEnd : tokenArrayEnd;
  for (bool first = true;; first = false) {
    Token next;
    skipCommentTokens(next);
    // Only an immediate closer gives an empty container. After a comma, "[1,]" hands the ']' back
    // to skipValue, which reports a syntax error.
    if (next.type == close && first) return true;
    if (object) {
      if (next.type != tokenString) return addError("Missing '}' or object member name", next);
      Token colon;
      skipCommentTokens(colon);
      if (colon.type != tokenMemberSeparator)
        return addError("Missing ':' after object member name", colon);
    } else {
      // Rewinding lets the recursive skipValue read this token again as the element's first token.
      current_ = next.start;  // the element begins with this token
    }
    if (!skipValue(depth + 1)) return false;
    Token separator;
    skipCommentTokens(separator);
    if (separator.type == close) return true;
    if (separator.type != tokenArraySeparator) {
      return addError(object ? "Missing ',' or '}' in object declaration"
                             : "Missing ',' or ']' in array declaration",
                      separator);
    }
  }
}

bool Reader::parse(const char* begin, const char* end, Value& root, bool collectComments) {
  // Every per-document field is reset, so one Reader can parse many documents; nodes_ starts with
  // the root, and readValueInto pushes and pops each child's slot around its read.
  memoryUsed_ = 0;
  exceededLimit_ = false;
  begin_ = begin;
  end_ = end;
  current_ = begin;
  lastValueEnd_ = nullptr;
  lastValue_ = nullptr;
  collectComments_ = collectComments;
  commentsBefore_.clear();
  errors_.clear();
  nodes_.clear();
  nodes_.push_back(&root);

  const bool successful = readValue();
  Token token;
  skipCommentTokens(token);  // whatever follows the first value is not examined
  // Comments left after the value, which no later value took, are stored on the root as its
  // commentAfter.
  if (collectComments_ && !commentsBefore_.empty()) root.setComment(commentsBefore_, commentAfter);
  nodes_.clear();
  return successful;
}

std::vector<std::string> Reader::getErrorMessages() const {
  std::vector<std::string> messages;
  for (const ErrorInfo& error : errors_) messages.push_back(error.message);
  return messages;
}

bool Reader::readValue() {
  Token token;
  skipCommentTokens(token);
  // Comments gathered since the previous value belong before this one; clearing them keeps them
  // from attaching a second time.
  if (collectComments_ && !commentsBefore_.empty()) {
    currentValue().setComment(commentsBefore_, commentBefore);
    commentsBefore_.clear();
  }
  bool successful = true;
  switch (token.type) {
    case tokenObjectBegin:
    case tokenArrayBegin:
      // nodes_ holds the root and one entry per enclosing array or object.
      if (nodes_.size() > static_cast<std::size_t>(kMaxNestingDepth)) {
        // With the root alone nodes_ has size 1, so kMaxNestingDepth containers may nest inside
        // each other and the next one is rejected.
        return addError("Nesting too deep: arrays and objects may nest at most " +
                            std::to_string(kMaxNestingDepth) + " levels",
                        token);
      }
      if (!take(kContainerBytes, token)) return false;
      if (token.type == tokenArrayBegin && filtering()) {
        // No path leads through an array: it is checked and skipped.
        current_ = token.start;
        // nodes_.size() - 1 is the count of enclosing containers, the depth skipValue expects.
        successful = skipValue(nodes_.size() - 1);
        break;
      }
      successful = token.type == tokenObjectBegin ? readObject() : readArray();
      break;
    case tokenNumber: successful = decodeNumber(token); break;
    case tokenString: {
      // Decoded straight into the value's own text, which the token's
      // length bounds.
      const std::size_t bound = static_cast<std::size_t>(token.end - token.start) - 2;
      if (!take(bound + kAllocationBytes, token)) return false;
      // The raw bytes between the quotes are copied first; with no backslash among them the copy
      // already is the decoded text, and no second pass is made.
      char* text = valueAllocator()->duplicateStringValue(token.start + 1, bound);
      if (std::memchr(token.start + 1, '\\', bound) == nullptr) {
        ValueInternals::adoptText(currentValue(), text);  // the copy is the text
        if (std::memchr(text, '\0', bound) != nullptr)
          ValueInternals::markTextHoldsNul(currentValue());
        break;
      }
      BufferSink decoded{text};
      successful = decodeInto(token, decoded);
      // On failure the copy is released and the slot is not assigned; the error was already
      // recorded by decodeInto.
      if (!successful) {
        valueAllocator()->releaseStringValue(text);
        break;
      }
      text[decoded.length] = '\0';
      ValueInternals::adoptText(currentValue(), text);
      // "\u0000" decodes to a NUL, where the text would end.
      if (std::memchr(text, '\0', decoded.length) != nullptr)
        ValueInternals::markTextHoldsNul(currentValue());
      break;
    }
    case tokenTrue: currentValue() = Value(true); break;
    case tokenFalse: currentValue() = Value(false); break;
    case tokenNull: currentValue() = Value(); break;
    default: return addError("Syntax error: value, object or array expected.", token);
  }
  // For a container current_ is past its closer, so a later comment on the same line attaches to
  // the container as a whole.
  if (collectComments_) {
    lastValueEnd_ = current_;
    lastValue_ = &currentValue();
  }
  return successful;
}

bool Reader::readValueInto(Value& slot) {
  nodes_.push_back(&slot);
  const bool ok = readValue();
  nodes_.pop_back();
  return ok;
}

void Reader::skipCommentTokens(Token& token) {
  do {
    readToken(token);
  } while (token.type == tokenComment);
}

// Skips whitespace, then reads one token covering [start, end); an unknown byte or a malformed
// literal, string or comment yields tokenError.
void Reader::readToken(Token& token) {
  skipSpaces();
  token.start = current_;
  const char c = getNextChar();  // the end of the text and a zero byte both give 0
  bool ok = true;
  switch (c) {
    case '{': token.type = tokenObjectBegin; break;
    case '}': token.type = tokenObjectEnd; break;
    case '[': token.type = tokenArrayBegin; break;
    case ']': token.type = tokenArrayEnd; break;
    case '"':
      token.type = tokenString;
      ok = readString();
      break;
    case '/':
      token.type = tokenComment;
      ok = readComment();
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case '-':
      token.type = tokenNumber;
      readNumber();
      break;
    case 't':
      token.type = tokenTrue;
      // The first letter is already consumed and the rest must follow exactly, so "tru" at the end
      // of the text gives tokenError.
      ok = match("rue", 3);
      break;
    case 'f':
      token.type = tokenFalse;
      ok = match("alse", 4);
      break;
    case 'n':
      token.type = tokenNull;
      ok = match("ull", 3);
      break;
    case ',': token.type = tokenArraySeparator; break;
    case ':': token.type = tokenMemberSeparator; break;
    case '\0': token.type = tokenEndOfStream; break;
    default: ok = false; break;
  }
  if (!ok) token.type = tokenError;
  token.end = current_;
}

void Reader::skipSpaces() {
  while (current_ != end_) {
    const char c = *current_;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    ++current_;
  }
}

bool Reader::match(const char* pattern, std::size_t length) {
  if (static_cast<std::size_t>(end_ - current_) < length) return false;
  if (std::memcmp(current_, pattern, length) != 0) return false;
  current_ += length;
  return true;
}

bool Reader::readComment() {
  const char* commentBegin = current_ - 1;
  const char c = getNextChar();
  bool successful = false;
  if (c == '*') {
    successful = readCStyleComment();
  } else if (c == '/') {
    successful = readCppStyleComment();
  }
  if (!successful) return false;

  if (collectComments_) {
    CommentPlacement placement = commentBefore;
    // A same-line comment needs a previous value and no line break between that value's end and
    // the comment; a block comment spanning lines stays a before-comment. In "[1, // x" the
    // comment goes after 1; in "[1,\n// x" before the next element.
    if (lastValueEnd_ != nullptr && !containsNewLine(lastValueEnd_, commentBegin)) {
      if (c != '*' || !containsNewLine(commentBegin, current_)) placement = commentAfterOnSameLine;
    }
    addComment(commentBegin, current_, placement);
  }
  return true;
}

bool Reader::readCStyleComment() {
  while (current_ != end_) {
    const char c = *current_++;
    if (c == '*' && current_ != end_ && *current_ == '/') {
      ++current_;
      return true;
    }
  }
  return false;
}

// Consumes through the first CR or LF, so that byte belongs to the comment's text; reaching the
// end of the text also ends it successfully.
bool Reader::readCppStyleComment() {
  while (current_ != end_) {
    const char c = *current_++;
    if (c == '\r' || c == '\n') break;
  }
  return true;
}

// Same-line comments go straight to the last value; others are joined with line feeds and wait in
// commentsBefore_ for the next value or the end of parse.
void Reader::addComment(const char* begin, const char* end, CommentPlacement placement) {
  if (placement == commentAfterOnSameLine) {
    lastValue_->setComment(std::string(begin, end), placement);
    return;
  }
  if (!commentsBefore_.empty()) commentsBefore_ += '\n';
  commentsBefore_.append(begin, end);
}

// Only finds the closing quote: a backslash skips the byte after it, so \" does not end the
// string. The escapes themselves are checked later by decodeInto.
bool Reader::readString() {
  for (;;) {
    current_ = ByteScan::findQuoteOrBackslash(current_, end_);
    if (current_ == end_) return false;
    if (*current_++ == '"') return true;
    if (current_ == end_) return false;  // a backslash at the end
    ++current_;                          // the escaped byte
  }
}

void Reader::readNumber() {
  while (current_ != end_ && isNumberByte(*current_)) ++current_;
}

bool Reader::readObject() {
  Token tokenName;
  std::string name;
  currentValue() = Value(objectValue);
  for (;;) {
    skipCommentTokens(tokenName);
    if (tokenName.type == tokenObjectEnd && name.empty())
      return true;  // {} (or a quirk after an empty name)
    if (tokenName.type != tokenString) break;

    name.clear();
    if (!decodeString(tokenName, name)) return recoverFromError(tokenObjectEnd);

    Token colon;
    // readToken rather than skipCommentTokens: a comment between a name and its ':' gives the
    // missing-':' error.
    readToken(colon);
    if (colon.type != tokenMemberSeparator) {
      return addErrorAndRecover("Missing ':' after object member name", colon, tokenObjectEnd);
    }
    const std::size_t depth = nodes_.size() - 1;
    // While filtering, only the member named by the path element at this depth is built; any other
    // member is syntax-checked by skipValue and dropped.
    if (filtering() && name != (*keep_)[depth]) {
      // Not on the path: checked and skipped, never built.
      if (!skipValue(depth + 1)) return recoverFromError(tokenObjectEnd);
    } else {
      // Reaching the path's last name moves keepAllFrom_ to this depth plus one while that member
      // is read.
      if (filtering() && depth + 1 == keep_->size()) keepAllFrom_ = depth + 1;
      if (!take(kMemberBytes + name.size() + kAllocationBytes, tokenName)) return false;
      const bool read = readValueInto(currentValue()[name]);
      // pathRead_ is set only for a member at the path's full depth that read without error.
      if (read && keep_ != nullptr && depth + 1 == keep_->size()) pathRead_ = true;
      // Afterwards keepAllFrom_ returns to one past the path length, or to 0 when no path is set.
      if (keepAllFrom_ == depth + 1) keepAllFrom_ = keep_ != nullptr ? keep_->size() + 1 : 0;
      if (!read) return recoverFromError(tokenObjectEnd);
    }

    Token comma;
    readToken(comma);
    // A comment may stand after a value where the separator goes; the loop below reads past a run
    // of comments before checking for '}'.
    if (comma.type != tokenObjectEnd && comma.type != tokenArraySeparator &&
        comma.type != tokenComment) {
      return addErrorAndRecover("Missing ',' or '}' in object declaration", comma, tokenObjectEnd);
    }
    while (comma.type == tokenComment) readToken(comma);
    if (comma.type == tokenObjectEnd) return true;
  }
  return addErrorAndRecover("Missing '}' or object member name", tokenName, tokenObjectEnd);
}

bool Reader::readArray() {
  currentValue() = Value(arrayValue);
  skipSpaces();
  if (current_ != end_ && *current_ == ']') {
    Token endArray;
    readToken(endArray);
    return true;
  }
  for (;;) {
    if (!take(sizeof(Value), Token{tokenArrayBegin, current_, current_})) return false;
    if (!readValueInto(ValueInternals::appendElement(currentValue(), lastValue_))) {
      return recoverFromError(tokenArrayEnd);
    }

    Token token;
    skipCommentTokens(token);
    if (token.type == tokenArrayEnd) return true;
    if (token.type != tokenArraySeparator) {
      return addErrorAndRecover("Missing ',' or ']' in array declaration", token, tokenArrayEnd);
    }
  }
}

// A '.', an exponent, a '+' or a '-' after the first byte makes the token a double; otherwise it
// is read as an integer.
bool Reader::decodeNumber(const Token& token) {
  for (const char* p = token.start; p != token.end; ++p) {
    const char c = *p;
    if (c == '.' || c == 'e' || c == 'E' || c == '+' || (c == '-' && p != token.start))
      return decodeDouble(token);
  }
  // Every integer that fits the signed 64-bit range reads exactly as a
  // long, both ends included, so a long written by the writers reads back
  // unchanged; only integers beyond that range fall back to a double.
  const char* p = token.start;
  const bool negative = p != token.end && *p == '-';
  if (negative) ++p;
  // The limit on the magnitude is 2^63 for a negative number and 2^63 - 1 otherwise, so the most
  // negative long is accepted.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (; p != token.end; ++p) {
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // Checked before multiplying, so magnitude never passes limit. For "9223372036854775808":
    // magnitude 922337203685477580, digit 8, (limit - 8) / 10 = 922337203685477579, so it becomes
    // a double; with a leading '-' the bound is 922337203685477580 and it stays a long.
    if (magnitude > (limit - digit) / 10) return decodeDouble(token);
    magnitude = magnitude * 10 + digit;
  }
  // Negating in unsigned arithmetic keeps 2^63 representable; converted, it gives the most
  // negative long.
  const Long value = negative ? static_cast<Long>(0 - magnitude) : static_cast<Long>(magnitude);
  // Tested from the narrowest type: 200 becomes a Byte, -1 a Short since Byte takes only 0 to 255,
  // and 40000 an Int.
  if (value >= 0 && value <= 255) {
    currentValue() = Value(static_cast<Byte>(value));
  } else if (value >= -32768 && value <= 32767) {
    currentValue() = Value(static_cast<Short>(value));
  } else if (value >= -2147483648LL && value <= 2147483647LL) {
    currentValue() = Value(static_cast<Int>(value));
  } else {
    currentValue() = Value(value);
  }
  return true;
}

bool Reader::decodeDouble(const Token& token) {
  double value = 0.0;
  if (!scanDouble(token.start, token.end, value)) {
    return addError("'" + std::string(token.start, token.end) + "' is not a number.", token);
  }
  currentValue() = Value(value);
  return true;
}

bool Reader::decodeString(const Token& token, std::string& decoded) {
  decoded.reserve(decoded.size() + static_cast<std::size_t>(token.end - token.start) - 2);
  StringSink sink{decoded};
  return decodeInto(token, sink);
}

// Copies each run before a backslash in one append and translates the escape after it; a bad
// escape records an error pointing into the token and returns false, leaving what was already
// appended in the sink.
template <class Sink>
bool Reader::decodeInto(const Token& token, Sink& decoded) {
  const char* current = token.start + 1;  // after the opening quote
  const char* end = token.end - 1;        // at the closing quote
  while (current != end) {
    const char* backslash = static_cast<const char*>(
        std::memchr(current, '\\', static_cast<std::size_t>(end - current)));
    if (backslash == nullptr) {
      decoded.append(current, end);
      break;
    }
    decoded.append(current, backslash);
    current = backslash + 1;
    if (current == end) return addError("Empty escape sequence in string", token, current);
    const char escape = *current++;
    switch (escape) {
      case '"': decoded.push('"'); break;
      case '/': decoded.push('/'); break;
      case '\\': decoded.push('\\'); break;
      case 'b': decoded.push('\b'); break;
      case 'f': decoded.push('\f'); break;
      case 'n': decoded.push('\n'); break;
      case 'r': decoded.push('\r'); break;
      case 't': decoded.push('\t'); break;
      case 'u': {
        unsigned codePoint = 0;
        if (!decodeUnicodeCodePoint(token, current, end, codePoint)) return false;
        appendUtf8(decoded, codePoint);
        break;
      }
      default: return addError("Bad escape sequence in string", token, current);
    }
  }
  return true;
}

bool Reader::decodeUnicodeCodePoint(const Token& token, const char*& current, const char* end,
                                    unsigned& codePoint) {
  if (!decodeUnicodeEscapeSequence(token, current, end, codePoint)) return false;
  if (!Common::Unicode::isHighSurrogate(codePoint)) return true;
  // A high surrogate: the second half must follow as another \u escape.
  if (end - current < 6) {
    return addError("additional six characters expected to parse unicode surrogate pair.", token,
                    current);
  }
  if (current[0] != '\\' || current[1] != 'u') {
    return addError(
        "expecting another \\u token to begin the second half of a unicode surrogate pair", token,
        current);
  }
  current += 2;
  unsigned second = 0;
  if (!decodeUnicodeEscapeSequence(token, current, end, second)) return false;
  codePoint = Common::Unicode::combineSurrogates(codePoint, 0xDC00 | (second & 0x3FF));
  return true;
}

// Reads exactly four hex digits of either case, most significant first: "00e9" gives 14 * 16 + 9 =
// 233.
bool Reader::decodeUnicodeEscapeSequence(const Token& token, const char*& current, const char* end,
                                         unsigned& codePoint) {
  if (end - current < 4) {
    return addError("Bad unicode escape sequence in string: four digits expected.", token, current);
  }
  codePoint = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *current++;
    codePoint *= 16;
    if (c >= '0' && c <= '9') {
      codePoint += static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      codePoint += static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      codePoint += static_cast<unsigned>(c - 'A' + 10);
    } else {
      return addError("Bad unicode escape sequence in string: hexadecimal digit expected.", token,
                      current);
    }
  }
  return true;
}

bool Reader::addError(const std::string& message, const Token& token, const char* extra) {
  errors_.push_back(ErrorInfo{token, message, extra});
  return false;
}

// Skips tokens up to the first of type skipUntil or the end, without counting nesting, so an inner
// closer of that kind can end the skip; errors_ is cut back to its size on entry, and the result
// is always false.
bool Reader::recoverFromError(TokenType skipUntil) {
  const std::size_t errorCount = errors_.size();
  Token skip;
  for (;;) {
    readToken(skip);
    if (skip.type == skipUntil || skip.type == tokenEndOfStream) break;
  }
  errors_.resize(errorCount);
  return false;
}

bool Reader::addErrorAndRecover(const std::string& message, const Token& token,
                                TokenType skipUntil) {
  addError(message, token);
  return recoverFromError(skipUntil);
}

}  // namespace Json
