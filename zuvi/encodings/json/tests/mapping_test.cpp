// The JSON form of every value kind, of dynamic values, records and record
// sequences; what a reader accepts in place of the kind that was written;
// members of the wrong kind; and the round trip of the record of every kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "everykind.h"
#include "jsonenc/exception.h"
#include "jsonenctest.h"
#include "zuvi/generatedsupport.h"

namespace {

using jsonenctest::Extract;
using jsonenctest::extractError;
using jsonenctest::Insert;
using jsonenctest::kOneField;
using jsonenctest::receive;
using jsonenctest::sendText;
using ZUVI::AnyA;
using ZUVI::AnyW;
using zuvitest::EveryKind;
using zuvitest::Inner;
using zuvitest::Scripted;

// A record without fields.
struct Empty final : ZUVI::IRecord {
  // Pushing and popping the names with no field in between writes nothing, so the record's JSON
  // value stays as the caller left it: null under insertRecord and in a sequence element.
  void load(ZUVI::IPacketExtractor& e) override {
    e.pushFieldNames(fieldNames());
    e.popFieldNames();
  }
  void store(ZUVI::IPacketInserter& i) const override {
    i.pushFieldNames(fieldNames());
    i.popFieldNames();
  }
  ZUVI::FieldNames fieldNames() const override {
    // The table holds only the terminating empty name, so the record has no fields.
    static const char* const names[] = {""};
    return names;
  }
};

// Writes one field "f" with `insert` and gives the packet's text.
std::string field(const std::function<void(ZUVI::IPacketInserter&)>& insert) {
  // kOneField names the single field, which appears as "f" inside "payload" in the expected texts.
  return sendText([&](ZUVI::IPacketInserter& i) {
    i.pushFieldNames(kOneField);
    insert(i);
    i.popFieldNames();
  });
}

Inner inner(int id, const std::wstring& name) {
  Inner r;
  r.id = id;
  r.name = name;
  return r;
}

// One row per value kind: the writer call, and the exact text expected for member "f".
struct KindCase {
  const char* name;
  Insert insert;
  std::string member;  // compact text of the member "f"
};

TEST(JsonencMapping, EveryKindAsItsJsonText) {
  // A float is written at sixteen significant digits of its exact value, so 0.1f shows as
  // 0.1000000014901161. A record without fields, and each element of a sequence of them, shows as
  // null because nothing is written into it.
  const std::vector<KindCase> cases = {
      {"wide", [](auto& i) { i.insertWString(0, L"gr\u00FC\u00DFe \U0001F600"); },
       "\"gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x98\x80\""},
      {"narrow", [](auto& i) { i.insertString(0, "a\"b\\c\n"); }, "\"a\\\"b\\\\c\\n\""},
      {"bool", [](auto& i) { i.insertBool(0, true); }, "true"},
      {"byte", [](auto& i) { i.insertByte(0, 255); }, "255"},
      {"short", [](auto& i) { i.insertShort(0, -32768); }, "-32768"},
      {"int", [](auto& i) { i.insertInt(0, 300); }, "300"},
      {"long", [](auto& i) { i.insertLong(0, std::numeric_limits<std::int64_t>::min()); },
       "-9223372036854775808"},
      {"float", [](auto& i) { i.insertFloat(0, 0.1f); }, "0.1000000014901161"},
      {"double", [](auto& i) { i.insertDouble(0, 1.5); }, "1.50"},
      {"record", [](auto& i) { i.insertRecord(0, inner(77, L"x")); }, "{\"id\":77,\"name\":\"x\"}"},
      {"record without fields", [](auto& i) { i.insertRecord(0, Empty()); }, "null"},
      {"null object", [](auto& i) { i.insertObject(0, nullptr); }, "0"},
      {"wide strings",
       [](auto& i) {
         i.insertWStringVector(0, {L"a", L""});
       },
       "[\"a\",\"\"]"},
      {"narrow strings", [](auto& i) { i.insertStringVector(0, {"x"}); }, "[\"x\"]"},
      {"bools",
       [](auto& i) {
         i.insertBoolVector(0, {true, false});
       },
       "[true,false]"},
      {"bytes",
       [](auto& i) {
         // Four bytes make one full group of three, "AQID", and one leftover byte, "BA" padded
         // with "==" to eight characters.
         i.insertByteVector(0, {1, 2, 3, 4});
       },
       "\"AQIDBA==\""},
      {"two bytes",
       [](auto& i) {
         // The two bytes 0xFF, 0xEE make sixteen bits, three base64 characters "/+4" and one "="
         // of padding.
         i.insertByteVector(0, {0xFF, 0xEE});
       },
       "\"/+4=\""},
      {"no bytes", [](auto& i) { i.insertByteVector(0, {}); }, "\"\""},
      {"shorts",
       [](auto& i) {
         i.insertShortVector(0, {-1, 2});
       },
       "[-1,2]"},
      {"ints", [](auto& i) { i.insertIntVector(0, {}); }, "[]"},
      {"longs", [](auto& i) { i.insertLongVector(0, {INT64_C(5000000000)}); }, "[5000000000]"},
      {"floats", [](auto& i) { i.insertFloatVector(0, {0.5f}); }, "[0.50]"},
      {"doubles",
       [](auto& i) {
         i.insertDoubleVector(0, {1.0, 1e20});
       },
       "[1.0,1.000000000000000e+20]"},
      {"any empty", [](auto& i) { i.insertAny(0, AnyA()); }, "null"},
      {"any int", [](auto& i) { i.insertAny(0, AnyW(7)); }, "7"},
      {"any wide string", [](auto& i) { i.insertAny(0, AnyW(L"\u00E4")); }, "\"\xC3\xA4\""},
      {"any byte vector",
       [](auto& i) {
         // Inside a dynamic value, a byte vector is an array of numbers, not the base64 text an
         // insertByteVector field gets.
         i.insertAny(0, AnyA(std::vector<std::uint8_t>{1, 2}));
       },
       "[1,2]"},
      {"any nested",
       [](auto& i) {
         // Nested dynamic vectors become nested arrays: here a bool beside a one-string vector.
         i.insertAny(0, AnyA(std::vector<AnyA>{AnyA(true), AnyA(std::vector<std::string>{"s"})}));
       },
       "[true,[\"s\"]]"},
      {"any vectors",
       [](auto& i) {
         // An empty dynamic value inside a vector becomes null.
         i.insertAnyWVector(0, {AnyW(2.5), AnyW()});
       },
       "[2.50,null]"},
      {"sequence",
       [](auto& i) {
         // Each record becomes an object inside the array, with its members in name order.
         ZUVI::insertRecordSequence(i, 0, std::vector<Inner>{inner(1, L"a"), inner(2, L"")});
       },
       "[{\"id\":1,\"name\":\"a\"},{\"id\":2,\"name\":\"\"}]"},
      {"empty sequence", [](auto& i) { ZUVI::insertRecordSequence(i, 0, std::vector<Inner>{}); },
       "[]"},
      {"sequence of empty records",
       [](auto& i) { ZUVI::insertRecordSequence(i, 0, std::vector<Empty>(2)); }, "[null,null]"},
  };
  for (const KindCase& c : cases) {
    // Each packet text wraps the fields in a "payload" object and ends with a newline.
    EXPECT_EQ(field(c.insert), "{\"payload\":{\"f\":" + c.member + "}}\n") << c.name;
  }
}

TEST(JsonencMapping, FieldsAfterASequenceGoBesideIt) {
  static const char* const names[] = {"list", "after", ""};
  const std::string text = sendText([](ZUVI::IPacketInserter& i) {
    i.pushFieldNames(names);
    ZUVI::insertRecordSequence(i, 0, std::vector<Inner>{inner(1, L"")});
    i.insertInt(1, 9);
    i.popFieldNames();
  });
  // "after" precedes "list" in the text although it was written second. It lands in payload rather
  // than in the last record, so the sequence has handed the outer object back as the current
  // value.
  EXPECT_EQ(text, "{\"payload\":{\"after\":9,\"list\":[{\"id\":1,\"name\":\"\"}]}}\n");
}

// A number is read back by any integer operation whose range holds it, and
// refused with the value's range message otherwise.
TEST(JsonencMapping, IntegersReadAcrossKinds) {
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::int16_t i16 = 0;
  std::uint8_t u8 = 0;
  double d = 0;
  // 300 fits int32, int64, int16 and double, so all four reads succeed from the same member.
  receive("{\"payload\":{\"f\":300}}", [&](ZUVI::IPacketExtractor& e) {
    e.pushFieldNames(kOneField);
    e.extractInt(0, i32);
    e.extractLong(0, i64);
    e.extractShort(0, i16);
    e.extractDouble(0, d);
  });
  EXPECT_EQ(i32, 300);
  EXPECT_EQ(i64, 300);
  EXPECT_EQ(i16, 300);
  EXPECT_EQ(d, 300.0);
  receive("{\"payload\":{\"f\":7}}", [&](ZUVI::IPacketExtractor& e) {
    e.pushFieldNames(kOneField);
    e.extractLong(0, i64);
    e.extractByte(0, u8);
  });
  EXPECT_EQ(i64, 7);
  EXPECT_EQ(u8, 7);

  auto readByte = [&](ZUVI::IPacketExtractor& e) {
    e.pushFieldNames(kOneField);
    e.extractByte(0, u8);
  };
  auto readInt = [&](ZUVI::IPacketExtractor& e) {
    e.pushFieldNames(kOneField);
    e.extractInt(0, i32);
  };
  // 300 exceeds the byte range 0..255, and the message names the kind the reader took the number
  // as, short. 5000000000 exceeds int32 and was taken as a long.
  EXPECT_EQ(extractError("{\"f\":300}", readByte), "short out of byte range");
  EXPECT_EQ(extractError("{\"f\":5000000000}", readInt), "long out of integer range");
  // Beyond the signed 64-bit range the reader takes an integer as a double.
  auto readLong = [&](ZUVI::IPacketExtractor& e) {
    e.pushFieldNames(kOneField);
    e.extractLong(0, i64);
  };
  // 9223372036854775808 is one more than the largest int64, so it arrives as a double and is
  // refused as out of long range.
  EXPECT_EQ(extractError("{\"f\":9223372036854775808}", readLong), "Double out of long range");
}

TEST(JsonencMapping, MissingFieldsReadAsDefaults) {
  // An empty payload object and a null payload both leave every field at its default. The record
  // starts from the sample, so any field that kept its old value would show.
  for (const char* payload : {"{}", "null"}) {
    EveryKind loaded = EveryKind::sample();
    receive(std::string("{\"payload\":") + payload + "}",
            [&](ZUVI::IPacketExtractor& e) { loaded.load(e); });
    EveryKind expected;
    expected.object = 0;
    EXPECT_TRUE(loaded == expected) << payload;
  }
}

TEST(JsonencMapping, DynamicValuesComeBackWithTheReadersKind) {
  std::vector<AnyW> values;
  receive(field([](ZUVI::IPacketInserter& i) {
            i.insertAnyWVector(
                0, {AnyW(7), AnyW(1.5f), AnyW(std::vector<std::int32_t>{1, 2}), AnyW(-3),
                    AnyW(std::int64_t{1} << 40), AnyW(L"s"), AnyW(), AnyW(false)});
          }),
          [&](ZUVI::IPacketExtractor& e) {
            e.pushFieldNames(kOneField);
            e.extractAnyWVector(0, values);
          });
  // The reader picks each number's kind from its value. 7 and the elements 1 and 2 fit a byte, -3
  // is negative and needs a short, 1<<40 needs a long, and 1.5f comes back as the double 1.5. The
  // int32 vector comes back as a vector of dynamic values.
  const std::vector<AnyW> expected = {
      AnyW(std::uint8_t{7}),
      AnyW(1.5),
      AnyW(std::vector<AnyW>{AnyW(std::uint8_t{1}), AnyW(std::uint8_t{2})}),
      AnyW(std::int16_t{-3}),
      AnyW(std::int64_t{1} << 40),
      AnyW(L"s"),
      AnyW(),
      AnyW(false)};
  EXPECT_EQ(values, expected);
}

TEST(JsonencMapping, Base64Decoding) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  // Padding is optional, so "/+4" decodes like "/+4=". Decoding keeps every whole group before a
  // stop, as in "AQIDBA-x", which gives four bytes.
  const std::vector<Case> cases = {
      {"AQIDBA==", {1, 2, 3, 4}},
      {"AQID\\nmore", {1, 2, 3}},  // stops at the first character outside the alphabet
      {"/+4", {0xFF, 0xEE}},
      {"AQIDB", {1, 2, 3}},  // a single leftover character gives nothing
      {"", {}},
      // The first character outside the alphabet at each place of a group.
      {"AQ==AQID", {1}},
      {"AQIDBA-x", {1, 2, 3, 4}},
      {"AQIDBAU\xC3\xA9", {1, 2, 3, 4, 5}},
      {"AQIDB\x80UU", {1, 2, 3}},
      {"AQID_AUU", {1, 2, 3}},
  };
  // Every length of final group, and every byte value, come back.
  for (std::size_t n = 0; n <= 7; ++n) {
    // The sizes are 38n bytes: 0, 38, 76, 114, whose remainders by 3 are 0, 2, 1 and again 0, so
    // every final group length is covered. Since 7 is odd, k*7+n takes every byte value once a
    // vector has 256 elements, as the 266-byte one for n=7 does.
    std::vector<std::uint8_t> sent(n * 37 + n);
    for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<std::uint8_t>(k * 7 + n);
    std::vector<std::uint8_t> back;
    receive(field([&](ZUVI::IPacketInserter& i) { i.insertByteVector(0, sent); }),
            [&](ZUVI::IPacketExtractor& e) {
              e.pushFieldNames(kOneField);
              e.extractByteVector(0, back);
            });
    EXPECT_EQ(back, sent) << n;
  }
  for (const Case& c : cases) {
    // Starting from {9, 9} shows that the read replaces the vector rather than appending to it.
    std::vector<std::uint8_t> bytes = {9, 9};
    receive(std::string("{\"payload\":{\"f\":\"") + c.text + "\"}}",
            [&](ZUVI::IPacketExtractor& e) {
              e.pushFieldNames(kOneField);
              e.extractByteVector(0, bytes);
            });
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

// Members of the wrong kind fail with an exception on the extracting side;
// nothing crashes, also inside record sequences and dynamic values.
TEST(JsonencMapping, WrongKindsAreRefused) {
  std::int32_t i32 = 0;
  std::vector<std::int32_t> ints;
  std::vector<Inner> records;
  std::string narrow;
  AnyA any;
  Inner record;
  auto one = [](auto body) {
    return [body](ZUVI::IPacketExtractor& e) {
      e.pushFieldNames(kOneField);
      body(e);
    };
  };
  const Extract readInt = one([&](auto& e) { e.extractInt(0, i32); });
  const Extract readInts = one([&](auto& e) { e.extractIntVector(0, ints); });
  const Extract readSequence = one([&](auto& e) { ZUVI::extractRecordSequence(e, 0, records); });
  const Extract readString = one([&](auto& e) { e.extractString(0, narrow); });
  const Extract readAny = one([&](auto& e) { e.extractAny(0, any); });
  const Extract readRecord = one([&](auto& e) { e.extractRecord(0, record); });

  const char* const kObjectInAny =
      "JsonEncoding::PacketExtractor::json2Any encountered invalid json object type";
  struct Case {
    const char* payload;
    const Extract* extract;
    const char* error;  // nullptr: any message
  };
  // Each case must fail. Where the message depends on how far the read got, as for numbers or an
  // array where records are expected, any message is accepted.
  const std::vector<Case> cases = {
      {"{\"f\":\"12\"}", &readInt, "Type is not convertible to int"},
      {"{\"f\":[1]}", &readInt, "Type is not convertible to int"},
      {"{\"f\":\"x\"}", &readInts, "json object is not an array"},
      {"{\"f\":{\"a\":1}}", &readInts, "json object is not an array"},
      {"{\"f\":[1,\"x\"]}", &readInts, "Type is not convertible to int"},
      {"{\"f\":[1,2]}", &readSequence, nullptr},
      {"{\"f\":{\"id\":1}}", &readSequence, "json object is not an array"},
      {"{\"f\":\"abc\"}", &readSequence, "json object is not an array"},
      {"{\"f\":[{\"id\":\"x\"}]}", &readSequence, "Type is not convertible to int"},
      {"{\"f\":[{\"id\":1},[]]}", &readSequence, nullptr},
      {"{\"f\":5}", &readRecord, nullptr},
      {"{\"f\":{\"a\":1}}", &readAny, kObjectInAny},
      {"{\"f\":[1,{\"a\":1}]}", &readAny, kObjectInAny},
      {"{\"f\":\"\xFF\xFE\"}", &readString, "string cannot be converted from UTF-8"},
      {"{\"f\":\"\\ud800\"}", &readString, "json parse error"},
      {"{\"f\":3}", &readString, "Type is not convertible to string"},
  };
  // extractError gives the exception's message, and an empty string means the read succeeded.
  for (const Case& c : cases) {
    const std::string error = extractError(c.payload, *c.extract);
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.payload;
    } else {
      EXPECT_FALSE(error.empty()) << c.payload;
    }
  }
}

// A JSON text here ends at its first NUL character: a text holding one
// would travel or be read cut short, naming another text. Refused either
// way, naming the field where it is read as one.
TEST(JsonencMapping, TextsHoldingANulAreRefusedBothWays) {
  std::string narrow;
  std::wstring wide;
  std::vector<std::wstring> wides;
  AnyW any;
  const auto one = [](auto body) -> Extract {
    return [body](ZUVI::IPacketExtractor& e) {
      e.pushFieldNames(kOneField);
      body(e);
    };
  };
  // Scalar reads name the field in the message; reads inside a vector or a dynamic value do not.
  const struct {
    const char* payload;
    Extract extract;
    const char* error;
  } reads[] = {
      {"{\"f\":\"nul\\u0000byte\"}", one([&](auto& e) { e.extractString(0, narrow); }),
       "text f holds a NUL character"},
      {"{\"f\":\"\\u0000\"}", one([&](auto& e) { e.extractWString(0, wide); }),
       "text f holds a NUL character"},
      {"{\"f\":[\"a\",\"b\\u0000\"]}", one([&](auto& e) { e.extractWStringVector(0, wides); }),
       "text holds a NUL character"},
      {"{\"f\":\"b\\u0000\"}", one([&](auto& e) { e.extractAny(0, any); }),
       "text holds a NUL character"},
  };
  for (const auto& c : reads) EXPECT_EQ(extractError(c.payload, c.extract), c.error) << c.payload;
  EXPECT_EQ(extractError("{\"f\":\"nul\\u0001byte\"}", reads[0].extract), "");
  EXPECT_EQ(narrow,
            "nul\x01"
            "byte");

  // The second text holds a non-ASCII character, so it goes through character set conversion
  // rather than the ASCII copy; the NUL is caught on both paths.
  const Insert writes[] = {
      [](ZUVI::IPacketInserter& i) { i.insertString(0, std::string("a\0b", 3)); },
      [](ZUVI::IPacketInserter& i) { i.insertWString(0, std::wstring(L"\xe9\0", 2)); },
      [](ZUVI::IPacketInserter& i) {
        i.insertWStringVector(0, {L"a", std::wstring(1, L'\0')});
      },
  };
  // field must throw; reaching ADD_FAILURE means the text was written.
  for (const Insert& write : writes) {
    try {
      field(write);
      ADD_FAILURE() << "written";
    } catch (const JsonEncoding::InternalException& e) {
      EXPECT_STREQ(e.what(), "a text holding a NUL character cannot be written");
    }
  }
}

TEST(JsonencMapping, CursorMisuseIsAnError) {
  std::int32_t i32 = 0;
  Inner record;
  // With no table pushed, or with index 1 into a one-name table, the extractor refuses the access.
  EXPECT_EQ(extractError("{}", [&](ZUVI::IPacketExtractor& e) { e.extractInt(0, i32); }),
            "field access without a field-name table");
  EXPECT_EQ(extractError("{}",
                         [&](ZUVI::IPacketExtractor& e) {
                           e.pushFieldNames(kOneField);
                           e.extractInt(1, i32);
                         }),
            "field index beyond the field-name table");
  EXPECT_EQ(extractError("{}", [&](ZUVI::IPacketExtractor& e) { e.nextRecord(record); }),
            "nextRecord without a record sequence");
  // On the writing side, nextRecord without beginRecordSequence throws as well.
  EXPECT_THROW(field([](ZUVI::IPacketInserter& i) { i.nextRecord(Inner()); }),
               JsonEncoding::InternalException);
}

// The kitchen-sink record of the binary encoding's tests: equal after the
// trip, except that dynamic values take the reader's kinds and doubles keep
// the writer's sixteen significant digits.
class JsonencRoundTrip : public ::testing::Test {
 protected:
  static EveryKind original() {
    EveryKind r = EveryKind::sample();
    // 0.1 + 0.2 is 0.30000000000000004. At sixteen digits it is written as 0.3000000000000000 and
    // read back as 0.3, hence the two checks below.
    r.doubleValue = 0.1 + 0.2;  // needs seventeen digits to come back bit-exact
    // Both ends of the 64-bit range travel exactly.
    r.longs = {INT64_MAX, INT64_MIN, 0};
    return r;
  }

  static void expectRoundTripped(EveryKind loaded) {
    EveryKind expected = original();
    EXPECT_NEAR(loaded.doubleValue, expected.doubleValue, 1e-15);
    EXPECT_EQ(loaded.doubleValue, 0.3);
    // Copied back so the whole-record comparison does not fail on this known difference.
    loaded.doubleValue = expected.doubleValue;
    // The dynamic values are expected in the reader's kinds: small numbers as bytes, negatives as
    // shorts, floats as doubles, typed vectors as vectors of dynamic values.
    expected.anyW = AnyW(std::vector<AnyW>{AnyW(std::uint8_t{7}), AnyW(), AnyW(L"w\u00E4"),
                                           AnyW(std::vector<AnyW>{AnyW(1.0), AnyW(-0.5)})});
    expected.anyA = AnyA(std::vector<AnyA>{AnyA("a"), AnyA(""), AnyA("ccc")});
    expected.anyWs = {AnyW(true),
                      AnyW(std::uint8_t{9}),
                      AnyW(std::int16_t{-3}),
                      AnyW(std::int64_t{1} << 40),
                      AnyW(2.5),
                      AnyW(std::vector<AnyW>{AnyW(true), AnyW(false)})};
    expected.anyAs = {AnyA("s"),
                      AnyA(std::vector<AnyA>{AnyA(std::uint8_t{4}), AnyA(std::uint8_t{5})}),
                      AnyA(std::vector<AnyA>{AnyA(std::uint8_t{1})}),
                      AnyA(std::vector<AnyA>{AnyA(std::int16_t{-7})}),
                      AnyA(std::vector<AnyA>{AnyA(std::uint8_t{8})}),
                      AnyA(std::vector<AnyA>{AnyA(0.5)}),
                      AnyA(),
                      AnyA(9.75)};
    // The object field is expected as 0 after the trip.
    expected.object = 0;
    EXPECT_TRUE(loaded == expected);
    // Field by field, so a failure names the field.
    EXPECT_EQ(loaded.wide, expected.wide);
    EXPECT_EQ(loaded.longValue, expected.longValue);
    EXPECT_EQ(loaded.floatValue, expected.floatValue);
    EXPECT_EQ(loaded.bytes, expected.bytes);
    EXPECT_EQ(loaded.doubles, expected.doubles);
    EXPECT_EQ(loaded.floats, expected.floats);
    EXPECT_EQ(loaded.anyW, expected.anyW);
    EXPECT_EQ(loaded.anyA, expected.anyA);
    EXPECT_EQ(loaded.anyWs, expected.anyWs);
    EXPECT_EQ(loaded.anyAs, expected.anyAs);
    EXPECT_TRUE(loaded.sequence == expected.sequence);
  }
};

// Goes through storeRecord and loadRecord, whose text has no payload wrapper, and must give the
// same result as the packet trip.
TEST_F(JsonencRoundTrip, StoredRecord) {
  const EveryKind r = original();
  std::vector<unsigned char> bytes;
  jsonenctest::protocol()->storeRecord(&r, bytes);
  EveryKind loaded;
  jsonenctest::protocol()->loadRecord(&loaded, bytes);
  expectRoundTripped(loaded);
}

// Goes through a packet's text and back through receive.
TEST_F(JsonencRoundTrip, ThroughAPacket) {
  const EveryKind r = original();
  const std::string text = sendText([&](ZUVI::IPacketInserter& i) { r.store(i); });
  EveryKind loaded;
  receive(text, [&](ZUVI::IPacketExtractor& e) { loaded.load(e); });
  expectRoundTripped(loaded);
}

TEST_F(JsonencRoundTrip, NarrowStringsInTheActiveCharSet) {
  std::string narrow;
  const std::string text = sendText(
      [](ZUVI::IPacketInserter& i) {
        i.pushFieldNames(kOneField);
        // Each of the two bytes above 0x7F in ISO-8859-1 becomes two bytes in UTF-8, four in all,
        // and reading converts them back to the same two bytes.
        i.insertString(0, "gr\xFC\xDF");
        i.popFieldNames();
      },
      "ISO-8859-1");
  EXPECT_EQ(text, "{\"payload\":{\"f\":\"gr\xC3\xBC\xC3\x9F\"}}\n");
  receive(
      text,
      [&](ZUVI::IPacketExtractor& e) {
        e.pushFieldNames(kOneField);
        e.extractString(0, narrow);
      },
      "ISO-8859-1");
  EXPECT_EQ(narrow, "gr\xFC\xDF");
  // Without the ISO-8859-1 argument, the lone byte 0xFF is not ASCII and fails conversion to
  // UTF-8, so the write throws.
  EXPECT_THROW(field([](ZUVI::IPacketInserter& i) { i.insertString(0, "\xFF"); }),
               JsonEncoding::InternalException);
}

}  // namespace
