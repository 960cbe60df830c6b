// JsonEncoding::PartialParser: finds where a JSON message ends in a byte
// stream without parsing it, and collects the message's bytes as they arrive.
#ifndef JSONENC_PARTIALPARSER_H_
#define JSONENC_PARTIALPARSER_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace JsonEncoding {

// Thrown when a message grows past the framer's size limit. The stream cannot
// be resynchronised after it: the owner closes the connection.
class MessageTooLarge : public std::runtime_error {
 public:
  explicit MessageTooLarge(std::size_t limit);
  ~MessageTooLarge() override;
};

// A message is one JSON object or array. The framer counts braces and
// brackets outside strings (also across calls), copies every byte from a
// message's first bracket to its last into the caller's text, and drops the
// bytes between messages (blanks, line feeds, stray closers, scalars). It
// returns to its initial state after each complete message, so one framer
// serves a whole connection.
//
// Brackets are not matched against each other: a message whose brackets do
// not balance never completes, and the size limit is what ends it.
// One thread at a time.
class PartialParser {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // maxMessageSize bounds the bytes of one message (from its first bracket to
  // its last); owners reading from peers pass a real limit.
  explicit PartialParser(std::size_t maxMessageSize);

  // Frames [begin, end): appends the message bytes to text and returns the
  // number of bytes consumed. Sets complete to true when a message ended in
  // the run; then it stops right after the message's last byte and leaves the
  // rest of the run for the next call. Otherwise it consumes the whole run
  // (at most INT32_MAX bytes per call). Throws MessageTooLarge when the
  // message under way would grow past the limit, and again on every later
  // call.
  std::int32_t parse(const char* begin, const char* end, std::string& text, bool& complete);

  std::size_t maxMessageSize() const { return maxMessageSize_; }

 private:
  bool insideMessage() const { return objectDepth_ > 0 || arrayDepth_ > 0; }
  void checkLimit(std::size_t more);

  std::int32_t objectDepth_ = 0;
  std::int32_t arrayDepth_ = 0;
  bool inString_ = false;
  bool escapeNext_ = false;
  bool overrun_ = false;
  std::size_t messageSize_ = 0;  // bytes of the message under way taken so far
  std::size_t maxMessageSize_;
};

}  // namespace JsonEncoding

#endif  // JSONENC_PARTIALPARSER_H_
