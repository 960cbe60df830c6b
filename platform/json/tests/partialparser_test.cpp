// JsonEncoding::PartialParser: messages complete on the call that holds their
// last byte however the stream is split; strings, escapes, blank runs, stray
// closers and the size limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/partialparser.h"

namespace {

using JsonEncoding::MessageTooLarge;
using JsonEncoding::PartialParser;

// Three messages with braces and brackets inside strings, escaped quotes and
// backslashes (also inside strings long enough to be scanned a block, and
// several blocks, at a time), and between them blanks, line feeds, stray closers, a scalar
// and a whole string that stand outside any message.
const std::string kStream =
    "{ \"theString{\": \"{theValue\", \"q\": \"a\\\"}]\\\\\", \"n\": [1, {\"x\": \"]\"}],"
    " \"long\": \"0123456789{\\\"abcdef]\\\\ghijklmnop\\\\\\\"qrstuvwxyz\","
    " \"longer\": \"0123456789012345678901234567890123456789012345678901234567890123456789"
    "{\\\"]0123456789012345678901234567890123456789012345678901234567890123456789\\\\\" }\n"
    "  } ] 42 \"outside { [\" \r\n"
    "[1,[2]]"
    "{}\n";

const std::vector<std::string> kMessages = {
    "{ \"theString{\": \"{theValue\", \"q\": \"a\\\"}]\\\\\", \"n\": [1, {\"x\": \"]\"}],"
    " \"long\": \"0123456789{\\\"abcdef]\\\\ghijklmnop\\\\\\\"qrstuvwxyz\","
    " \"longer\": \"0123456789012345678901234567890123456789012345678901234567890123456789"
    "{\\\"]0123456789012345678901234567890123456789012345678901234567890123456789\\\\\" }",
    "[1,[2]]",
    "{}",
};

// The stream offset just after the last byte of each message.
std::vector<std::size_t> messageEnds() {
  std::vector<std::size_t> ends;
  std::size_t from = 0;
  for (const std::string& message : kMessages) {
    const std::size_t at = kStream.find(message, from);
    ends.push_back(at + message.size());
    from = at + message.size();
  }
  return ends;
}

struct Framed {
  std::vector<std::string> messages;
  std::vector<std::size_t> ends;  // stream offset at each completion
};

// Feeds the stream in chunks cut at the given offsets; every chunk is offered
// until it is consumed, as a receiver does with its buffer.
Framed frame(const std::vector<std::size_t>& cuts) {
  PartialParser parser(PartialParser::kUnlimited);
  Framed framed;
  std::string text;
  std::size_t chunkBegin = 0;
  std::vector<std::size_t> bounds = cuts;
  bounds.push_back(kStream.size());
  for (std::size_t chunkEnd : bounds) {
    std::size_t at = chunkBegin;
    while (at < chunkEnd) {
      bool complete = true;
      const int consumed =
          parser.parse(kStream.data() + at, kStream.data() + chunkEnd, text, complete);
      EXPECT_GT(consumed, 0);
      at += static_cast<std::size_t>(consumed);
      if (complete) {
        framed.messages.push_back(text);
        framed.ends.push_back(at);
        text.clear();
      } else {
        EXPECT_EQ(at, chunkEnd) << "an incomplete call must consume its whole run";
      }
    }
    chunkBegin = chunkEnd;
  }
  EXPECT_TRUE(text.empty()) << text;
  return framed;
}

class JsonFramerSplit : public ::testing::TestWithParam<std::size_t> {};

// Split after any byte, and then again after any later byte: the same
// messages, each completed at its own last byte, so on the call holding it.
TEST_P(JsonFramerSplit, SameMessagesWhereverTheStreamIsCut) {
  const std::size_t first = GetParam();
  const std::vector<std::size_t> ends = messageEnds();
  for (std::size_t second = first; second <= kStream.size(); ++second) {
    const Framed framed = frame({first, second});
    ASSERT_EQ(framed.messages, kMessages) << first << "/" << second;
    ASSERT_EQ(framed.ends, ends) << first << "/" << second;
  }
}

INSTANTIATE_TEST_SUITE_P(EverySplitPoint, JsonFramerSplit,
                         ::testing::Range<std::size_t>(0, kStream.size() + 1));

TEST(JsonFramer, ByteByByte) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < kStream.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(frame(cuts).messages, kMessages);
}

TEST(JsonFramer, StopsAfterTheFirstMessageOfARun) {
  const std::string run = "{\"a\":1}\n{\"b\":2}\n";
  PartialParser parser(PartialParser::kUnlimited);
  std::string text;
  bool complete = false;
  EXPECT_EQ(parser.parse(run.data(), run.data() + run.size(), text, complete), 7);
  EXPECT_TRUE(complete);
  EXPECT_EQ(text, "{\"a\":1}");
  text.clear();
  EXPECT_EQ(parser.parse(run.data() + 7, run.data() + run.size(), text, complete), 8);
  EXPECT_TRUE(complete);
  EXPECT_EQ(text, "{\"b\":2}");
  text.clear();
  EXPECT_EQ(parser.parse(run.data() + 15, run.data() + run.size(), text, complete), 1);
  EXPECT_FALSE(complete);
  EXPECT_TRUE(text.empty());
}

TEST(JsonFramer, RunsBetweenMessagesAreConsumedAndDropped) {
  for (const std::string& run :
       {std::string(" \r\n\t  \n"), std::string("}]]} 12 \"x{\" true"), std::string()}) {
    PartialParser parser(PartialParser::kUnlimited);
    std::string text;
    bool complete = true;
    EXPECT_EQ(parser.parse(run.data(), run.data() + run.size(), text, complete),
              static_cast<int>(run.size()));
    EXPECT_FALSE(complete);
    EXPECT_TRUE(text.empty());
    const std::string next = "{}";
    EXPECT_EQ(parser.parse(next.data(), next.data() + next.size(), text, complete), 2);
    EXPECT_TRUE(complete);
    EXPECT_EQ(text, "{}");
  }
}

TEST(JsonFramer, SizeLimitEndsAnOverlongMessage) {
  const std::string exact = "{\"a\":\"12\"}";  // 10 bytes
  PartialParser parser(10);
  std::string text;
  bool complete = false;
  for (int i = 0; i < 2; ++i) {  // the count starts afresh with each message
    text.clear();
    parser.parse(exact.data(), exact.data() + exact.size(), text, complete);
    EXPECT_TRUE(complete);
  }

  const std::string tooLong = "{\"a\":\"123\"}";
  PartialParser limited(10);
  text.clear();
  EXPECT_EQ(limited.parse(tooLong.data(), tooLong.data() + 6, text, complete), 6);
  try {
    limited.parse(tooLong.data() + 6, tooLong.data() + tooLong.size(), text, complete);
    FAIL() << "an 11-byte message passed a limit of 10";
  } catch (const MessageTooLarge& e) {
    EXPECT_STREQ(e.what(), "JSON message exceeds the size limit of 10 bytes");
  }
  EXPECT_LE(text.size(), 10u);
  EXPECT_THROW(limited.parse(exact.data(), exact.data() + exact.size(), text, complete),
               MessageTooLarge);
}

// Unbalanced brackets never complete a message; the limit is what ends it.
TEST(JsonFramer, UnbalancedMessageRunsIntoTheLimit) {
  PartialParser parser(1000);
  std::string text;
  bool complete = false;
  const std::string opening = "{]}";
  parser.parse(opening.data(), opening.data() + opening.size(), text, complete);
  EXPECT_FALSE(complete);
  const std::string filler = "{\"k\": [1, 2, 3]}";
  EXPECT_THROW(
      for (int i = 0; i < 1000; ++i) {
        parser.parse(filler.data(), filler.data() + filler.size(), text, complete);
        ASSERT_FALSE(complete);
      },
      MessageTooLarge);
  EXPECT_LE(text.size(), 1000u);
}

}  // namespace
