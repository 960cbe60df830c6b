// The JSON message framer: bracket counting outside strings, across calls.
#include "json/partialparser.h"

#include "bytescan.h"

namespace JsonEncoding {

namespace {

bool isStructural(char c) { return c == '"' || c == '[' || c == ']' || c == '{' || c == '}'; }

}  // namespace

MessageTooLarge::MessageTooLarge(std::size_t limit)
    : std::runtime_error("JSON message exceeds the size limit of " + std::to_string(limit) +
                         " bytes") {}

MessageTooLarge::~MessageTooLarge() = default;

PartialParser::PartialParser(std::size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

void PartialParser::checkLimit(std::size_t more) {
  if (more > maxMessageSize_ - messageSize_) {
    overrun_ = true;
    throw MessageTooLarge(maxMessageSize_);
  }
  messageSize_ += more;
}

std::int32_t PartialParser::parse(const char* begin, const char* end, std::string& text,
                                  bool& complete) {
  complete = false;
  if (overrun_) throw MessageTooLarge(maxMessageSize_);
  if (end - begin > std::numeric_limits<std::int32_t>::max())
    end = begin + std::numeric_limits<std::int32_t>::max();

  const char* p = begin;
  while (p != end) {
    if (inString_) {
      // Continue the string up to its closing quote; escaped bytes carry no
      // meaning, and braces inside it do not count.
      const char* start = p;
      if (escapeNext_) {
        escapeNext_ = false;
        ++p;
      }
      while (p != end) {
        p = Json::ByteScan::findQuoteOrBackslash(p, end);
        if (p == end) break;
        if (*p++ == '"') {
          inString_ = false;
          break;
        }
        if (p == end) {
          escapeNext_ = true;  // the escaped byte comes with the next bytes
          break;
        }
        ++p;
      }
      if (insideMessage()) {
        checkLimit(static_cast<std::size_t>(p - start));
        text.append(start, p);
      }
      continue;
    }

    const char c = *p;
    if (!isStructural(c)) {
      // A run of plain bytes: part of the message, or dropped between messages.
      const char* start = p;
      while (p != end && !isStructural(*p)) ++p;
      if (insideMessage()) {
        checkLimit(static_cast<std::size_t>(p - start));
        text.append(start, p);
      }
      continue;
    }

    ++p;
    switch (c) {
      case '"':
        if (insideMessage()) {
          checkLimit(1);
          text += '"';
        }
        inString_ = true;
        break;
      case '[':
      case '{':
        checkLimit(1);
        ++(c == '[' ? arrayDepth_ : objectDepth_);
        text += c;
        break;
      case ']':
      case '}': {
        if (!insideMessage()) break;  // a stray closer between messages
        checkLimit(1);
        text += c;
        // The message ends when this closer takes its own kind from 1 to 0
        // while no bracket of the other kind is open.
        std::int32_t& depth = c == ']' ? arrayDepth_ : objectDepth_;
        const std::int32_t other = c == ']' ? objectDepth_ : arrayDepth_;
        if (depth-- == 1 && other == 0) {
          complete = true;
          messageSize_ = 0;
          return static_cast<std::int32_t>(p - begin);
        }
        break;
      }
    }
  }
  return static_cast<std::int32_t>(p - begin);
}

}  // namespace JsonEncoding
