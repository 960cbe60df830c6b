// Json::Reader: typed numbers, strings and escapes, comments, the error texts,
// and the nesting bound for untrusted text.
#include <pthread.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "json/fastwriter.h"
#include "json/reader.h"
#include "json/value.h"

namespace {

using Json::Value;

// Parses text that must succeed and returns the root even when the parse fails. A failing case
// then reports its text through EXPECT_TRUE, and the caller's later checks still run on whatever
// root holds. collectComments defaults to true, which the comment tests rely on.
Value parseOk(const std::string& text, bool collectComments = true) {
  Json::Reader reader;
  Value root;
  EXPECT_TRUE(reader.parse(text, root, collectComments)) << text;
  return root;
}

// The recorded error messages of a parse that must fail.
std::vector<std::string> parseErrors(const std::string& text) {
  Json::Reader reader;
  Value root;
  EXPECT_FALSE(reader.parse(text, root, true)) << text;
  // Every recorded message comes back in order. Callers compare the whole vector, so an extra
  // message fails a case just as a wrong one does.
  return reader.getErrorMessages();
}

TEST(JsonReader, IntegersTakeTheSmallestKindThatHoldsThem) {
  struct Case {
    const char* text;
    Json::ValueType type;
    Json::Long value;
  };
  // The kinds run byte, short, int, long. A byte holds only 0 through 255, so "-1" and "-128"
  // already need a short. Each boundary is tried from both sides: for example, 32767 stays short
  // while 32768 becomes int, and 2147483648 becomes long.
  const Case cases[] = {
      {"0", Json::byteValue, 0},
      {"-0", Json::byteValue, 0},
      {"-", Json::byteValue, 0},
      {"255", Json::byteValue, 255},
      {"256", Json::shortValue, 256},
      {"-1", Json::shortValue, -1},
      {"-128", Json::shortValue, -128},
      {"32767", Json::shortValue, 32767},
      {"-32768", Json::shortValue, -32768},
      {"32768", Json::intValue, 32768},
      {"-32769", Json::intValue, -32769},
      {"2147483647", Json::intValue, 2147483647},
      {"-2147483648", Json::intValue, -2147483648LL},
      {"2147483648", Json::longValue, 2147483648LL},
      {"-2147483649", Json::longValue, -2147483649LL},
      // The whole signed 64-bit range, both ends included.
      {"9223372036854775799", Json::longValue, 9223372036854775799LL},
      {"9223372036854775807", Json::longValue, 9223372036854775807LL},
      {"-9223372036854775791", Json::longValue, -9223372036854775791LL},
      {"-9223372036854775808", Json::longValue, std::numeric_limits<Json::Long>::min()},
      {"922337203685477579", Json::longValue, 922337203685477579LL},
  };
  // asLong reads back every integer kind, so one column of expected values serves all rows.
  for (const Case& c : cases) {
    const Value v = parseOk(c.text);
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(v.asLong(), c.value) << c.text;
  }
}

TEST(JsonReader, DecimalsAndOversizedIntegersReadAsDouble) {
  struct Case {
    const char* text;
    double value;
  };
  // 9223372036854775808 is one past the largest signed 64-bit value, so it no longer fits a long
  // and becomes a double. 1e400 overflows to infinity and 1e-400 underflows to zero instead of
  // failing the parse. "1.2.3" reads as 1.2, because what follows the first number token is not
  // part of it.
  const Case cases[] = {
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"2e+5", 200000.0},
      {"0.0", 0.0},
      {"-0.25", -0.25},
      {"1.2.3", 1.2},
      {"1e", 1.0},
      {"5-3", 5.0},
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"12345678901234567890123", 12345678901234567890123.0},
      {"1234567890123456789012345678901234567.89", 1234567890123456789012345678901234567.89},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
  };
  for (const Case& c : cases) {
    const Value v = parseOk(c.text);
    EXPECT_EQ(v.type(), Json::doubleValue) << c.text;
    EXPECT_EQ(v.asDouble(), c.value) << c.text;
  }
}

TEST(JsonReader, StringsAndEscapes) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9")", "A\xC3\xA9\xC3\xA9"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {"\"raw \xC3\xA9 \x01 bytes\"", "raw \xC3\xA9 \x01 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOk(c.text).asString(), c.value) << c.text;
}

TEST(JsonReader, ZeroByteEndsTheTextOnlyWhereATokenIsExpected) {
  // The ten bytes hold a zero inside the string "a\0b". There it does not end the text, so the
  // array still closes and both elements are read.
  const Value inString = parseOk(std::string("[\"a\0b\", 1]", 10));
  EXPECT_EQ(inString.size(), 2u);
  // Here the zero stands where the next element must begin. It reads as the end of the text, so
  // the array lacks a value.
  EXPECT_EQ(parseErrors(std::string("[1,\0 2]", 7)),
            std::vector<std::string>{"Syntax error: value, object or array expected."});
  // After a complete root value the zero ends the text, so the garbage behind it is never
  // examined.
  EXPECT_EQ(parseOk(std::string("7\0garbage", 9)).asInt(), 7);
}

TEST(JsonReader, ErrorMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Most failures where no value can begin share one message: an empty text, a lone comment, a
  // trailing comma in an array, a cut-short literal, an open string and an unterminated comment.
  // Bad numbers, missing names, colons and separators, and bad escapes each get their own text.
  const Case cases[] = {
      {"", "Syntax error: value, object or array expected."},
      {" /* only a comment */ ", "Syntax error: value, object or array expected."},
      {"[1,]", "Syntax error: value, object or array expected."},
      {"tru", "Syntax error: value, object or array expected."},
      {"nul", "Syntax error: value, object or array expected."},
      {"\"unterminated", "Syntax error: value, object or array expected."},
      {"/x", "Syntax error: value, object or array expected."},
      {"/* unterminated", "Syntax error: value, object or array expected."},
      {"--", "'--' is not a number."},
      {"[1, -e5]", "'-e5' is not a number."},
      {"[1 2]", "Missing ',' or ']' in array declaration"},
      {"{1:2}", "Missing '}' or object member name"},
      {R"({"a":1,})", "Missing '}' or object member name"},
      {R"({"a" 1})", "Missing ':' after object member name"},
      {R"({"a" /*c*/ : 1})", "Missing ':' after object member name"},
      {R"({"a":1 "b":2})", "Missing ',' or '}' in object declaration"},
      {R"({"a":1 /*c*/ "b":2})", "Missing '}' or object member name"},
      {R"("\u12")", "Bad unicode escape sequence in string: four digits expected."},
      {R"("\u12G4")", "Bad unicode escape sequence in string: hexadecimal digit expected."},
      {R"("\ud83dx")", "additional six characters expected to parse unicode surrogate pair."},
      {R"("\ud83d-abcdef")",
       "expecting another \\u token to begin the second half of a unicode surrogate pair"},
      {R"("\ud83d\u00zz")", "Bad unicode escape sequence in string: hexadecimal digit expected."},
      {R"("\q")", "Bad escape sequence in string"},
      {R"({"\q":1})", "Bad escape sequence in string"},
      // Only the first error of the failing construct stays.
      {R"({"a":[1 2 3], "b" 4})", "Missing ',' or ']' in array declaration"},
  };
  // Each case must leave exactly one message, so the comparison is against a one-element vector.
  for (const Case& c : cases)
    EXPECT_EQ(parseErrors(c.text), std::vector<std::string>{c.message}) << c.text;
}

TEST(JsonReader, AcceptedDocuments) {
  // The accepted texts include trailing text after a complete root, such as "{"a":1}garbage", bare
  // scalars as the root, and a comment between an element and its comma.
  for (const char* text :
       {"[1,2]", "[ ]", "[]", "{}", "{ }", R"({"a":1}garbage)", "5", R"("s")", "true", "false",
        "null", R"({"a":1,"a":[2]})", R"({"":1,})", "[1 /*c*/ , 2]"}) {
    parseOk(text);
  }
  EXPECT_EQ(parseOk(R"({"a":1,"a":[2]})")["a"][0].asInt(), 2);  // the last occurrence wins
}

TEST(JsonReader, RootIsOverwritten) {
  Json::Reader reader;
  Value root;
  root["old"] = 1;
  // The parse replaces root whole: the earlier member "old" is gone and the type becomes array.
  ASSERT_TRUE(reader.parse("[3]", root));
  EXPECT_EQ(root.type(), Json::arrayValue);
  EXPECT_EQ(root[0].asInt(), 3);
}

TEST(JsonReader, StreamIsReadUpToByteFF) {
  // The byte 0xFF in the stream ends what is read, so the unbalanced "]]]" after it never reaches
  // the parser.
  std::istringstream stream(std::string("{\"a\":\"x\"}\xFF trailing ]]]"));
  Json::Reader reader;
  Value root;
  ASSERT_TRUE(reader.parse(stream, root));
  EXPECT_EQ(root["a"].asString(), "x");
}

TEST(JsonReader, ParsesTextInPlace) {
  const char text[] = "[1, 2] ignored";
  Json::Reader reader;
  Value root;
  // The pointer overload reads only [begin, end). Here text + 6 covers exactly "[1, 2]", so "
  // ignored" lies outside the range.
  ASSERT_TRUE(reader.parse(text, text + 6, root));
  EXPECT_EQ(root.size(), 2u);
  // An unterminated comment at the very end of the range is not read past.
  EXPECT_FALSE(reader.parse(text, text + 2, root));
  const char comment[] = "1 /* *";
  EXPECT_TRUE(reader.parse(comment, comment + 6, root));
}

TEST(JsonReader, CommentsAreAttachedWhereTheyStand) {
  const std::string text =
      "// head\n"
      "{\n"
      "  \"a\" : 1, // on a's line\n"
      "  /* before b */\n"
      "  \"b\" : [ 2 /* after 2 */ ],\n"
      "  \"c\" : 3 /* spans\n lines */\n"
      "} // after root\n"
      "// tail\n";
  const Value root = parseOk(text);
  EXPECT_EQ(root.getComment(Json::commentBefore), "// head\n");
  // A line comment standing after a value on that value's line, even past the comma, becomes the
  // value's commentAfterOnSameLine.
  EXPECT_EQ(root["a"].getComment(Json::commentAfterOnSameLine), "// on a's line\n");
  EXPECT_EQ(root["b"].getComment(Json::commentBefore), "/* before b */");
  EXPECT_EQ(root["b"][0].getComment(Json::commentAfterOnSameLine), "/* after 2 */");
  // The comment after 3 starts on c's line but runs over a line break, so it is not taken as on
  // that line. It waits, and below it lands in the root's commentAfter.
  EXPECT_FALSE(root["c"].hasComment(Json::commentAfterOnSameLine));
  EXPECT_EQ(root.getComment(Json::commentAfterOnSameLine), "// after root\n");
  // Waiting comments are joined by a line feed and go to the root at the end.
  EXPECT_EQ(root.getComment(Json::commentAfter), "/* spans\n lines */\n// tail\n");

  // With collectComments false nothing is attached, not even the head comment.
  const Value plain = parseOk(text, false);
  EXPECT_FALSE(plain.hasComment(Json::commentBefore));
  EXPECT_FALSE(plain["a"].hasComment(Json::commentAfterOnSameLine));

  // Elements move while their array grows; their comments go with them,
  // also a comment that stands after the separator, on the element's line.
  std::string list = "[";
  // Even elements get their comment before the comma, odd ones after it. Both must end up on the
  // element they follow.
  for (int i = 0; i < 100; ++i)
    list += std::to_string(i) + (i % 2 ? ", /* odd */\n" : " /* even */,\n");
  const Value array = parseOk(list + "100]");
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(array[i].getComment(Json::commentAfterOnSameLine), i % 2 ? "/* odd */" : "/* even */")
        << i;
  }
}

TEST(JsonReader, CommentsReachMembersAmongManySiblings) {
  std::string text = "{";
  // Each of the 500 members carries its own line comment after the comma, and the stored comment
  // includes its line feed.
  for (int i = 0; i < 500; ++i)
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", // c" + std::to_string(i) +
            "\n";
  text += "\"z\": 0}";
  const Value root = parseOk(text);
  // Every 37th member is checked (0, 37, … 481), covering the start, middle and end of the object.
  for (int i = 0; i < 500; i += 37) {
    EXPECT_EQ(root["k" + std::to_string(i)].getComment(Json::commentAfterOnSameLine),
              "// c" + std::to_string(i) + "\n");
  }
}

// Builds depth copies of open, then the innermost value 1, then depth copies of close. For
// example, nested(2, "[", "]") gives "[[1]]".
std::string nested(int depth, const std::string& open, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonReader, NestingDepthIsBounded) {
  const int limit = Json::Reader::kMaxNestingDepth;
  const std::string tooDeep =
      "Nesting too deep: arrays and objects may nest at most " + std::to_string(limit) + " levels";
  // Exactly kMaxNestingDepth levels are accepted, both for arrays and for objects. One more level
  // fails with the depth message, which names the limit.
  parseOk(nested(limit, "[", "]"));
  parseOk(nested(limit, "{\"a\":", "}"));
  EXPECT_EQ(parseErrors(nested(limit + 1, "[", "]")), std::vector<std::string>{tooDeep});
  EXPECT_EQ(parseErrors(nested(limit + 1, "{\"a\":", "}")), std::vector<std::string>{tooDeep});
  // 100000 unclosed brackets report the depth error, not a missing bracket, because the bound is
  // reached long before the text runs out.
  EXPECT_EQ(parseErrors(std::string(100000, '[')), std::vector<std::string>{tooDeep});
  // Each "[{"a":" adds two levels, an array and an object, and both kinds count toward the same
  // depth.
  EXPECT_EQ(parseErrors(nested(100000, "[{\"a\":", "}]")), std::vector<std::string>{tooDeep});
}

// Untrusted text cannot make a tree many times its size: with a limit the
// values may take, a document beyond it fails with its own error, and the
// reader reads no further.
TEST(JsonReader, AMemoryLimitBoundsWhatTheValuesTake) {
  // An array of 100000 ones; each element takes one Value.
  std::string ones = "[";
  for (int i = 0; i < 100000; ++i) ones += i == 0 ? "1" : ",1";
  ones += "]";
  struct Case {
    std::string text;
    std::size_t limit;
    bool parsed;
  };
  // A Value is two words, 16 bytes on a 64-bit build, so the elements alone need 1,600,000 bytes.
  // That amount plus 200 passes, but exactly that amount fails, so the tree is charged more than
  // its elements. The object rows show that name and text bytes count too: 1000 + 1000 bytes fail
  // under 2000 but fit in 3000.
  const Case cases[] = {
      {ones, 0, true},                             // no limit
      {ones, 100000 * sizeof(Value) + 200, true},  // every element fits
      {ones, 100000 * sizeof(Value), false},
      {"{\"" + std::string(1000, 'n') + "\":\"" + std::string(1000, 's') + "\"}", 2000, false},
      {"{\"" + std::string(1000, 'n') + "\":\"" + std::string(1000, 's') + "\"}", 3000, true},
  };
  for (const Case& c : cases) {
    Json::Reader reader;
    reader.setMemoryLimit(c.limit);
    Value root;
    EXPECT_EQ(reader.parse(c.text, root, false), c.parsed) << c.limit;
    // Every failing row here fails only by size, so exceededLimit must be set exactly when the
    // parse fails.
    EXPECT_EQ(reader.exceededLimit(), !c.parsed) << c.limit;
    if (!c.parsed) {
      // The message states the limit in bytes, for example "… more than 2000 bytes".
      EXPECT_EQ(reader.getErrorMessages(),
                std::vector<std::string>{"Document too large: its values would take more than " +
                                         std::to_string(c.limit) + " bytes"});
    }
  }
  // A syntax error is no excess, even under a limit.
  Json::Reader reader;
  reader.setMemoryLimit(1 << 20);
  Value root;
  EXPECT_FALSE(reader.parse("[1 2]", root, false));
  // The flag stays false because the failure is a syntax error, not a size excess.
  EXPECT_FALSE(reader.exceededLimit());
}

// Reading one member path keeps that member whole and builds nothing else,
// while the rest of the document is still checked.
TEST(JsonReader, AMemberPathIsReadAloneAndTheRestOnlyChecked) {
  // Member names from the root down to the one member that is built.
  const std::vector<std::string> path = {"payload", "Dispatch"};
  struct Case {
    std::string text;
    bool parsed;
    std::string kept;  // the root written compactly
  };
  // Only payload.Dispatch is built. The siblings "a" and "z" and the unrelated other.Dispatch are
  // dropped, and objects on the path stay even when nothing is found below them. Each failing row
  // holds a syntax error in a skipped sibling, before or after the kept member.
  const Case cases[] = {
      {R"({"payload":{"a":[1,{"b":2}],"Dispatch":{"t":[1,2]},"z":"x"},"other":{"Dispatch":1}})",
       true, R"({"payload":{"Dispatch":{"t":[1,2]}}})"},
      {R"({"payload":{"a":[1,2]}})", true, R"({"payload":{}})"},
      // No path leads through an array: it stays null.
      {R"({"payload":[{"Dispatch":1}]})", true, R"({"payload":null})"},
      {R"([{"payload":{"Dispatch":1}}])", true, R"(null)"},
      {R"({"payload":{"a":[1 2],"Dispatch":{}}})", false, ""},
      {R"({"payload":{"a":{"b" 1},"Dispatch":{}}})", false, ""},
      {R"({"payload":{"a":[1,],"Dispatch":{}}})", false, ""},
      {R"({"payload":{"Dispatch":{"t":1},"a":[[[)" + std::string(2000, '[') + "}}", false, ""},
  };
  for (const Case& c : cases) {
    Json::Reader reader;
    Value root;
    EXPECT_EQ(reader.parsePath(c.text.data(), c.text.data() + c.text.size(), path, root), c.parsed)
        << c.text;
    if (c.parsed) {
      EXPECT_EQ(Json::FastWriter().write(root), c.kept) << c.text;
    }
  }
  // What is skipped costs nothing against the limit.
  std::string big = R"({"payload":{"Dispatch":{"t":1},"args":[)";
  for (int i = 0; i < 100000; ++i) big += i == 0 ? "1" : ",1";
  big += "]}}";
  Json::Reader limited;
  limited.setMemoryLimit(4096);
  Value root;
  // Under a 4096-byte limit the 100000-element array is only skipped, so the path parse fits. A
  // full parse of the same text exceeds the limit.
  EXPECT_TRUE(limited.parsePath(big.data(), big.data() + big.size(), path, root));
  Value whole;
  EXPECT_FALSE(limited.parse(big, whole, false));
}

// The start of a document whose rest has not come: its path's member is
// read once its value has ended within the start, never from a value cut
// short (a number cut after its first digits reads as another number).
TEST(JsonReader, AMemberPathIsReadFromTheStartOfADocument) {
  const std::vector<std::string> path = {"payload", "Dispatch"};
  const std::string whole = R"({"payload":{"Dispatch":{"id":123,"n":"x"},"a":"}}}"}})";
  // end is the offset of the comma after Dispatch's value. A prefix of that length ends with the
  // "}" closing that value, which makes it the shortest prefix from which the member may be read.
  const std::string::size_type end = whole.find(R"(,"a")");
  // Every prefix length from 1 to the whole text is tried. Prefixes ending inside the later string
  // "}}}" must still yield the same member.
  for (std::string::size_type cut = 1; cut <= whole.size(); ++cut) {
    Json::Reader reader;
    Value root;
    // parsePathOfStart treats the range as the beginning of a longer document, so ending inside an
    // object is not an error in itself.
    const bool read = reader.parsePathOfStart(whole.data(), whole.data() + cut, path, root);
    EXPECT_EQ(read, cut >= end) << whole.substr(0, cut);
    if (read) {
      EXPECT_EQ(Json::FastWriter().write(root), R"({"payload":{"Dispatch":{"id":123,"n":"x"}}})")
          << whole.substr(0, cut);
    }
  }
  // Nor from a member of that name elsewhere, or after a long one that the
  // start does not hold whole.
  for (const std::string& text : {std::string(R"({"other":{"Dispatch":{"id":1}},"payload":{)"),
                                 std::string(R"({"payload":{"a":"xx)")}) {
    Json::Reader reader;
    Value root;
    // In neither start has a payload.Dispatch value closed, so false is the only right answer.
    EXPECT_FALSE(reader.parsePathOfStart(text.data(), text.data() + text.size(), path, root))
        << text;
  }
}

// At the bound the reader stays well inside a modest thread stack.
TEST(JsonReader, DeepestDocumentFitsInATwoMebibyteThreadStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer frames are larger";
#else
  struct Job {
    std::string text;
    bool parsed = false;
  };
  // Arrays and objects alternate down to the deepest level allowed.
  Job job;
  std::string closing;
  // Even levels open an array and odd levels open an object member "a". closing is built
  // front-first so the brackets close in reverse order; for example, two levels give "[{"a":1}]".
  for (int level = 0; level < Json::Reader::kMaxNestingDepth; ++level) {
    job.text += level % 2 == 0 ? "[" : "{\"a\":";
    closing.insert(closing.begin(), level % 2 == 0 ? ']' : '}');
  }
  job.text += "1" + closing;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 2 << 20 is 2,097,152 bytes, or 2 MiB. The parse runs on this thread, so the reader's stack use
  // is measured against this size.
  pthread_attr_setstacksize(&attributes, 2 << 20);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  Job& job = *static_cast<Job*>(argument);
                  Json::Reader reader;
                  Value root;
                  job.parsed = reader.parse(job.text, root);
                  return nullptr;
                },
                &job),
            0);
  // The thread writes into job, which lives on this function's stack, so the join must come before
  // job.parsed is read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(job.parsed);
#endif
}

}  // namespace
