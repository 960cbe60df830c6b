// Json::Reader: JSON text into a Json::Value tree, with typed numbers and
// comments.
#ifndef JSON_READER_H_
#define JSON_READER_H_

#include <deque>
#include <iosfwd>
#include <string>
#include <vector>

#include "json/value.h"

namespace Json {

// A single-pass recursive-descent reader. It always accepts comments ("/* */"
// and "//") and any kind of value as the document root, and ignores whatever
// follows the first complete value. Integers become the smallest of byte,
// short, int and long that holds them; a number with a fraction, an exponent
// or an inner sign becomes a double. Numbers are read the same under every
// process locale.
//
// Arrays and objects may nest at most kMaxNestingDepth deep; a deeper
// document is a syntax error, so untrusted text cannot exhaust the stack.
// With a memory limit set, a document whose values would take more than
// that many bytes is an error too (the count is of the values' own
// storage, close to what they allocate), so that untrusted text cannot make
// a tree many times its own size.
//
// Malformed text never throws: parse returns false and the first error of
// each failing construct is recorded. One document at a time, one thread.
class Reader {
 public:
  static constexpr int kMaxNestingDepth = 1000;

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Each parse overwrites root with the tree read; after a failure root holds
  // what was built so far. With collectComments the comments are attached to
  // the values they belong to.
  bool parse(const std::string& document, Value& root, bool collectComments = true);
  // Reads the stream to its end (or to the first byte 0xFF) and parses that.
  bool parse(std::istream& stream, Value& root, bool collectComments = true);
  // Parses [begin, end) in place; the text must outlive the call only.
  bool parse(const char* begin, const char* end, Value& root, bool collectComments = true);

  // Reads only the member that `path` names (member names from the root
  // down) with everything below it; the rest of the document is checked
  // token by token and skipped, without building it. root becomes the
  // objects along the path holding just that member (and nothing where a
  // name on the path is missing). No comments are collected.
  bool parsePath(const char* begin, const char* end, const std::vector<std::string>& path,
                 Value& root);
  // parsePath on the start of a document whose rest has not arrived: true
  // once the member that `path` names has been read whole within it (its
  // value ended before the text did), whatever follows; root as parsePath
  // leaves it.
  bool parsePathOfStart(const char* begin, const char* end, const std::vector<std::string>& path,
                        Value& root);

  // Bounds the bytes the values of later parses may take; 0: no bound.
  void setMemoryLimit(std::size_t bytes) { memoryLimit_ = bytes; }
  // The bytes the values of the last parse took, as the limit counts them.
  std::size_t memoryUsed() const { return memoryUsed_; }
  // Whether the last parse failed because its values would have passed the
  // limit (and not for its syntax).
  bool exceededLimit() const { return exceededLimit_; }

  // The messages of the errors the last parse recorded, in order.
  std::vector<std::string> getErrorMessages() const;

 private:
  enum TokenType {
    tokenEndOfStream = 0,
    tokenObjectBegin,
    tokenObjectEnd,
    tokenArrayBegin,
    tokenArrayEnd,
    tokenString,
    tokenNumber,
    tokenTrue,
    tokenFalse,
    tokenNull,
    tokenArraySeparator,
    tokenMemberSeparator,
    tokenComment,
    tokenError,
  };

  struct Token {
    TokenType type;
    const char* start;
    const char* end;
  };

  struct ErrorInfo {
    Token token;
    std::string message;
    const char* extra;
  };

  bool readValue();
  // Reads one value into slot, which is current meanwhile.
  bool readValueInto(Value& slot);
  // Reads one value and drops it, building nothing; `depth` counts the
  // arrays and objects around it.
  bool skipValue(std::size_t depth);
  // Whether the members of the object being read are filtered by the path
  // (and not all kept).
  bool filtering() const { return keep_ != nullptr && nodes_.size() - 1 < keepAllFrom_; }
  // Counts `bytes` more of values; false, with the error recorded and the
  // rest of the text given up, once that passes the limit.
  bool take(std::size_t bytes, const Token& token);
  void readToken(Token& token);
  void skipCommentTokens(Token& token);
  void skipSpaces();
  bool match(const char* pattern, std::size_t length);
  bool readComment();
  char getNextChar() { return current_ == end_ ? '\0' : *current_++; }
  bool readCStyleComment();
  bool readCppStyleComment();
  bool readString();
  void readNumber();
  bool readObject();
  bool readArray();
  bool decodeNumber(const Token& token);
  bool decodeDouble(const Token& token);
  bool decodeString(const Token& token, std::string& decoded);
  // Decodes the string token into `decoded` (a sink taking bytes).
  template <class Sink>
  bool decodeInto(const Token& token, Sink& decoded);
  bool decodeUnicodeCodePoint(const Token& token, const char*& current, const char* end,
                              unsigned& codePoint);
  bool decodeUnicodeEscapeSequence(const Token& token, const char*& current, const char* end,
                                   unsigned& codePoint);
  bool addError(const std::string& message, const Token& token, const char* extra = nullptr);
  bool recoverFromError(TokenType skipUntil);
  bool addErrorAndRecover(const std::string& message, const Token& token, TokenType skipUntil);
  void addComment(const char* begin, const char* end, CommentPlacement placement);
  Value& currentValue() { return *nodes_.back(); }

  std::string document_;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const char* current_ = nullptr;
  const char* lastValueEnd_ = nullptr;
  Value* lastValue_ = nullptr;
  std::string commentsBefore_;
  bool collectComments_ = false;
  std::vector<Value*> nodes_;  // the value being filled on top, the root at the bottom
  std::deque<ErrorInfo> errors_;
  std::size_t memoryLimit_ = 0;
  std::size_t memoryUsed_ = 0;
  bool exceededLimit_ = false;
  const std::vector<std::string>* keep_ = nullptr;  // parsePath's path
  std::size_t keepAllFrom_ = 0;                     // depth from which all is kept
  bool pathRead_ = false;                           // the path's member was read whole
};

}  // namespace Json

#endif  // JSON_READER_H_
