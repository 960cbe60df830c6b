// The bytes of every value kind, round trips of a record holding every kind
// (stored and through a packet, with buffers of a few bytes and of the
// default size), and what the extractor does with malformed bodies.
#include <gtest/gtest.h>

#include <stdexcept>

#include "binenc/exception.h"
#include "binenc/packet.h"
#include "binenc/packetprotocol.h"
#include "binenc/packetreceiver.h"
#include "bytestreams.h"
#include "common/smartptr.h"
#include "everykind.h"
#include "zuvi/dispatchinfo.h"

namespace {

using BinaryEncoding::PacketProtocol;
using ZUVI::AnyA;
using ZUVI::AnyW;
using zuvitest::Bytes;
using zuvitest::EveryKind;
using zuvitest::hex;
using zuvitest::Scripted;
using zuvitest::toHex;
using Insert = std::function<void(ZUVI::IPacketInserter&)>;
using Extract = std::function<void(ZUVI::IPacketExtractor&)>;

// Builds a protocol with a null core; buffers default to 16384 bytes and text to UTF-8.
Common::SmartPtr<PacketProtocol> protocol(int bufferSize = 16384, const char* charSet = "UTF-8") {
  return Common::SmartPtr<PacketProtocol>(new PacketProtocol(nullptr, bufferSize, charSet));
}

// Runs insert as the record's store and returns only the body bytes, with no packet header.
// storeRecord appends to out, which starts empty here.
Bytes store(const Insert& insert, int bufferSize = 16384, const char* charSet = "UTF-8") {
  Scripted record;
  record.onStore = insert;
  Bytes out;
  protocol(bufferSize, charSet)->storeRecord(&record, out);
  return out;
}

// Loading always uses 16384-byte buffers, so only the charset varies between callers.
void load(const Bytes& in, const Extract& extract, const char* charSet = "UTF-8") {
  Scripted record;
  record.onLoad = extract;
  protocol(16384, charSet)->loadRecord(&record, in);
}

// The message of the InternalException that `body` raises, "" when none.
std::string loadError(const Bytes& body, const Extract& extract) {
  // Only InternalException is caught; any other exception escapes and fails the test.
  try {
    load(body, extract);
  } catch (const BinaryEncoding::InternalException& e) {
    return e.what();
  }
  return "";
}

// Each case pins the exact body bytes, all little-endian. Ints take 4 bytes; string and vector
// counts take 8, followed by the elements. For example, "abc" is the count 03 and seven zero
// bytes, then 61 62 63. The wide é and the emoji take 2 + 4 = 6 UTF-8 bytes. A dynamic value is
// one kind byte followed by its value; the empty value is the single byte 00.
TEST(BinencEncoding, ValueBytes) {
  const struct {
    const char* what;
    Insert insert;
    const char* bytes;
  } cases[] = {
      {"int 3 and narrow abc",
       [](auto& i) {
         i.insertInt(0, 3);
         i.insertString(1, "abc");
       },
       "03 00 00 00 03 00 00 00 00 00 00 00 61 62 63"},
      {"empty string", [](auto& i) { i.insertString(0, ""); }, "00 00 00 00 00 00 00 00"},
      {"wide string as UTF-8", [](auto& i) { i.insertWString(0, L"\u00E9\U0001F600"); },
       "06 00 00 00 00 00 00 00 C3 A9 F0 9F 98 80"},
      {"bool, byte, short",
       [](auto& i) {
         i.insertBool(0, true);
         i.insertByte(1, 0xAB);
         i.insertShort(2, -2);
       },
       "01 AB FE FF"},
      {"long, float, double",
       [](auto& i) {
         i.insertLong(0, -2);
         i.insertFloat(1, 1.0f);
         i.insertDouble(2, 2.0);
       },
       "FE FF FF FF FF FF FF FF 00 00 80 3F 00 00 00 00 00 00 00 40"},
      {"bool vector",
       [](auto& i) {
         i.insertBoolVector(0, {true, false, true});
       },
       "03 00 00 00 00 00 00 00 01 00 01"},
      {"short vector",
       [](auto& i) {
         i.insertShortVector(0, {1, -1});
       },
       "02 00 00 00 00 00 00 00 01 00 FF FF"},
      {"string vector",
       [](auto& i) {
         i.insertStringVector(0, {"a", ""});
       },
       "02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 61 00 00 00 00 00 00 00 00"},
      {"empty dynamic value", [](auto& i) { i.insertAny(0, AnyW()); }, "00"},
      {"dynamic vector of int 7 and empty",
       [](auto& i) {
         i.insertAny(0, AnyW(std::vector<AnyW>{AnyW(7), AnyW()}));
       },
       "01 02 00 00 00 00 00 00 00 10 07 00 00 00 00"},
      {"dynamic bool, byte, short, long",
       [](auto& i) {
         i.insertAny(0, AnyA(true));
         i.insertAny(1, AnyA(std::uint8_t{5}));
         i.insertAny(2, AnyA(std::int16_t{6}));
         i.insertAny(3, AnyA(std::int64_t{7}));
       },
       "04 01 08 05 0C 06 00 14 07 00 00 00 00 00 00 00"},
      {"dynamic float, double, string",
       [](auto& i) {
         i.insertAny(0, AnyA(1.0f));
         i.insertAny(1, AnyA(2.0));
         i.insertAny(2, AnyW(L"x"));
       },
       "18 00 00 80 3F 1C 00 00 00 00 00 00 00 40 20 01 00 00 00 00 00 00 00 78"},
      {"dynamic int vector and string vector",
       [](auto& i) {
         i.insertAny(0, AnyA(std::vector<std::int32_t>{1}));
         i.insertAny(1, AnyA(std::vector<std::string>{"y"}));
       },
       "11 01 00 00 00 00 00 00 00 01 00 00 00 21 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
       "79"},
      {"record sequence of one record",
       [](auto& i) {
         zuvitest::Inner a;
         a.id = 1;
         ZUVI::insertRecordSequence(i, 0, std::vector<zuvitest::Inner>{a});
       },
       "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00"},
      {"null object reference", [](auto& i) { i.insertObject(0, nullptr); }, "00 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(store(c.insert)), c.bytes) << c.what;
    // One-byte buffers split every multi-byte value across buffers, and the bytes must still match
    // those from the default size.
    EXPECT_EQ(toHex(store(c.insert, 1)), c.bytes) << c.what << " (1-byte buffers)";
  }
}

// A narrow string is converted from the active charset to UTF-8 on the wire. The count is the
// UTF-8 byte count (2 for one é), and extraction converts back to either the narrow or the wide
// form.
TEST(BinencEncoding, NarrowStringsUseTheActiveCharSet) {
  // é in ISO-8859-1 is one byte, on the wire the two bytes of UTF-8.
  const Bytes bytes = store([](auto& i) { i.insertString(0, "\xE9"); }, 16384, "ISO-8859-1");
  EXPECT_EQ(toHex(bytes), "02 00 00 00 00 00 00 00 C3 A9");
  std::string narrow;
  std::wstring wide;
  load(
      bytes, [&](auto& e) { e.extractString(0, narrow); }, "ISO-8859-1");
  load(
      bytes, [&](auto& e) { e.extractWString(0, wide); }, "ISO-8859-1");
  EXPECT_EQ(narrow, "\xE9");
  EXPECT_EQ(wide, L"\u00E9");
}

// Text is checked for bytes beyond ASCII several at a time: one such
// character at any place of a longer text is still converted, and text that
// is not UTF-8 is still refused.
TEST(BinencEncoding, TextBeyondAsciiIsFoundAtEveryPlace) {
  for (std::size_t at = 0; at < 19; ++at) {
    std::string latin1(19, 'x');
    latin1[at] = '\xE9';
    std::wstring wide(19, L'x');
    wide[at] = L'\u00E9';
    std::string utf8 = std::string(19, 'x').replace(at, 1, "\xC3\xA9");
    // The count is 20: 18 'x' plus the two UTF-8 bytes of é.
    Bytes expected = {20, 0, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), utf8.begin(), utf8.end());
    EXPECT_EQ(store([&](auto& i) { i.insertString(0, latin1); }, 16384, "ISO-8859-1"), expected)
        << at;
    EXPECT_EQ(store([&](auto& i) { i.insertWString(0, wide); }), expected) << at;
    std::wstring wideBack;
    load(expected, [&](auto& e) { e.extractWString(0, wideBack); });
    EXPECT_EQ(wideBack, wide) << at;

    // Here the count is 19, with one 0xFF byte in place of an 'x'.
    Bytes invalid = {19, 0, 0, 0, 0, 0, 0, 0};
    invalid.insert(invalid.end(), 19, 'x');
    invalid[8 + at] = 0xFF;
    std::string narrow;
    EXPECT_EQ(loadError(invalid, [&](auto& e) { e.extractString(0, narrow); }),
              "string cannot be converted from UTF-8")
        << at;
  }
}

// With the UTF-8 charset a narrow dynamic string holds the raw UTF-8 bytes, so ä comes back as C3
// A4. Storing the narrow form gives the same bytes as the wide form.
TEST(BinencEncoding, WideAndNarrowDynamicValuesShareOneForm) {
  const AnyW wide(std::vector<AnyW>{AnyW(L"\u00E4"), AnyW(std::vector<std::wstring>{L"b"})});
  const Bytes bytes = store([&](auto& i) { i.insertAny(0, wide); });
  AnyA narrow;
  load(bytes, [&](auto& e) { e.extractAny(0, narrow); });
  EXPECT_EQ(narrow, AnyA(std::vector<AnyA>{AnyA("\xC3\xA4"), AnyA(std::vector<std::string>{"b"})}));
  EXPECT_EQ(store([&](auto& i) { i.insertAny(0, narrow); }), bytes);
}

TEST(BinencEncoding, TextThatCannotBeConvertedIsRefused) {
  // A lone surrogate is no character; dropping it silently would lose data.
  EXPECT_THROW(store([](auto& i) { i.insertWString(0, std::wstring(1, wchar_t(0xD800))); }),
               BinaryEncoding::InternalException);
  // The count is 1 and the single byte FF is no UTF-8.
  EXPECT_EQ(loadError(hex("01 00 00 00 00 00 00 00 FF"),
                      [](auto& e) {
                        std::string s;
                        e.extractString(0, s);
                      }),
            "string cannot be converted from UTF-8");
}

// Wide text is decoded straight from the packet's bytes (the round trips
// through packets of 1-, 3- and 7-byte buffers cut its characters): what is
// not UTF-8 is refused, as the converter refuses it.
TEST(BinencEncoding, WideTextThatIsNoUtf8IsRefused) {
  const char* const cases[] = {
      "01 00 00 00 00 00 00 00 FF",           // no lead byte
      "01 00 00 00 00 00 00 00 80",           // a continuation alone
      "02 00 00 00 00 00 00 00 C0 80",        // overlong
      "03 00 00 00 00 00 00 00 ED A0 80",     // a surrogate
      "04 00 00 00 00 00 00 00 F4 90 80 80",  // beyond U+10FFFF
      "02 00 00 00 00 00 00 00 C3 28",        // a lead byte without its continuation
      "03 00 00 00 00 00 00 00 41 E2 82",     // cut short by the text's end
  };
  for (const char* body : cases) {
    EXPECT_EQ(loadError(hex(body),
                        [](auto& e) {
                          std::wstring s;
                          e.extractWString(0, s);
                        }),
              "wide string cannot be converted from UTF-8")
        << body;
  }
  std::wstring back;
  // The count 0A (10) is 1 + 2 + 3 + 4 UTF-8 bytes for the four characters.
  load(hex("0A 00 00 00 00 00 00 00 41 C3 A9 E2 82 AC F0 9F 98 80"),
       [&](auto& e) { e.extractWString(0, back); });
  EXPECT_EQ(back, L"A\u00E9\u20AC\U0001F600");
}

// The invoke packet of a call of method 2 on object 5 with request id 2 and
// one int argument 42, written as the packet factory writes it.
TEST(BinencEncoding, InvokePacketBytes) {
  // The header carries total length 0x19 = 25: 8 header bytes and a 17-byte body. The body holds a
  // leading byte, then the object id 5, the method id 2, the handler id 2 and the argument 2A
  // (42), four bytes each.
  auto p = protocol();
  ZUVI::PacketPtr packet = p->createOutPacket(nullptr);
  ZUVI::DispatchInfoHack header;
  header.type = ZUVI::DispatchType::Invoke;
  header.invoke.objectId = 5;
  header.invoke.methodId = 2;
  header.invoke.completionHandlerId = 2;
  ZUVI::IPacketInserter& inserter = packet->getPacketInserter();
  ZUVI::writeDispatchHeader(inserter, header);
  static const char* const args[] = {"value", ""};
  inserter.pushFieldNames(args);
  inserter.insertInt(0, 42);
  inserter.popFieldNames();
  zuvitest::CollectingWriteStream stream;
  EXPECT_TRUE(packet->commit(&stream));
  packet.reset();
  EXPECT_EQ(toHex(stream.bytes),
            "19 00 00 00 00 01 C3 C9 49 05 00 00 00 02 00 00 00 02 00 00 00 2A 00 00 00");
}

// The parameter is the buffer size given to the protocol.
class BinencRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(BinencRoundTrip, StoredRecord) {
  auto p = protocol(GetParam());
  const EveryKind original = EveryKind::sample();
  // storeRecord appends, so the two bytes already present must stay in front.
  Bytes stored = hex("AA BB");  // earlier bytes stay in front
  p->storeRecord(&original, stored);
  ASSERT_EQ(stored[0], 0xAA);
  ASSERT_EQ(stored[1], 0xBB);
  const Bytes body(stored.begin() + 2, stored.end());
  // The stored bytes must equal those made with the default buffer size.
  EXPECT_EQ(store([&](auto& i) { original.store(i); }), body) << "bytes depend on the buffer size";

  const Bytes before = body;
  EveryKind loaded;
  p->loadRecord(&loaded, body);
  EXPECT_TRUE(loaded == original);
  // Loading must leave the caller's bytes unchanged.
  EXPECT_EQ(body, before);
}

TEST_P(BinencRoundTrip, ThroughAPacket) {
  auto p = protocol(GetParam());
  const EveryKind original = EveryKind::sample();
  ZUVI::PacketPtr out = p->createOutPacket(nullptr);
  original.store(out->getPacketInserter());
  // The stream takes at most 5 bytes per write, so commit is repeated until it returns true.
  zuvitest::CollectingWriteStream wire(5);
  while (!out->commit(&wire)) {
  }
  out.reset();

  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  zuvitest::ChunkedReadStream stream(wire.bytes, 0);
  ZUVI::PacketPtr in;
  // One receiveData call is expected to yield the whole packet.
  ASSERT_TRUE(receiver->receiveData(&stream, in));
  EveryKind loaded;
  loaded.load(in->getPacketExtractor());
  in.reset();
  EXPECT_TRUE(loaded == original);
}

// Sizes 1, 3 and 7 split values across buffers at different places; 16384 holds the whole body in
// one buffer.
INSTANTIATE_TEST_SUITE_P(BufferSizes, BinencRoundTrip, ::testing::Values(1, 3, 7, 16384));

// Bodies a peer may send: each must fail cleanly, without allocating what a
// count announces.
TEST(BinencEncoding, MalformedBodies) {
  std::int32_t i32 = 0;
  std::string s;
  std::vector<double> doubles;
  std::vector<bool> bools;
  std::vector<std::wstring> strings;
  std::vector<AnyA> anys;
  AnyW any;
  std::vector<zuvitest::Inner> sequence;
  const std::string exhausted = "packet buffer exhausted";
  const struct {
    const char* what;
    Bytes body;
    Extract extract;
    std::string message;
  } cases[] = {
      {"empty body", {}, [&](auto& e) { e.extractInt(0, i32); }, exhausted},
      {"int from two bytes", hex("01 02"), [&](auto& e) { e.extractInt(0, i32); }, exhausted},
      {"string count beyond the body", hex("05 00 00 00 00 00 00 00 61 62"),
       [&](auto& e) { e.extractString(0, s); }, exhausted},
      {"string count 2^63", hex("00 00 00 00 00 00 00 80"), [&](auto& e) { e.extractString(0, s); },
       exhausted},
      {"vector count 2^40", hex("00 00 00 00 00 01 00 00 01 02 03"),
       [&](auto& e) { e.extractDoubleVector(0, doubles); }, exhausted},
      {"element count that overflows a byte count", hex("00 00 00 00 00 00 00 20 01"),
       [&](auto& e) { e.extractDoubleVector(0, doubles); }, exhausted},
      {"bool vector count one too many", hex("03 00 00 00 00 00 00 00 01 00"),
       [&](auto& e) { e.extractBoolVector(0, bools); }, exhausted},
      {"string vector count", hex("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       [&](auto& e) { e.extractWStringVector(0, strings); }, exhausted},
      {"dynamic vector count", hex("FF FF FF FF FF FF FF FF 00"),
       [&](auto& e) { e.extractAnyAVector(0, anys); }, exhausted},
      {"dynamic string without its bytes", hex("20 03 00 00 00 00 00 00 00"),
       [&](auto& e) { e.extractAny(0, any); }, exhausted},
      {"record sequence count", hex("00 00 00 00 01 00 00 00 00 00 00 00"),
       [&](auto& e) { ZUVI::extractRecordSequence(e, 0, sequence); }, exhausted},
  };
  // Every case must fail with the same message, "packet buffer exhausted", and never with a
  // different error.
  for (const auto& c : cases) EXPECT_EQ(loadError(c.body, c.extract), c.message) << c.what;
}

TEST(BinencEncoding, DynamicValuesNestBoundedly) {
  // Each level is a dynamic vector of one element (the kind byte 01 and count 1), and the
  // innermost value is the empty one (00). So nested(n) is n values deep.
  auto nested = [](int depth) {
    Bytes body;
    for (int i = 0; i < depth - 1; ++i) {
      const Bytes level = hex("01 01 00 00 00 00 00 00 00");
      body.insert(body.end(), level.begin(), level.end());
    }
    body.push_back(0x00);
    return body;
  };
  AnyW value;
  const int limit = BinaryEncoding::PacketExtractor::kMaxAnyDepth;
  // Exactly kMaxAnyDepth levels are accepted, and one more is refused.
  EXPECT_EQ(loadError(nested(limit), [&](auto& e) { e.extractAny(0, value); }), "");
  EXPECT_EQ(loadError(nested(limit + 1), [&](auto& e) { e.extractAny(0, value); }),
            "dynamic value nested too deeply");
}

TEST(BinencEncoding, InvalidTypeBytes) {
  AnyA value;
  // The reader refuses a code that names no kind (BasicAny's own error).
  for (const char* body : {"02", "03", "24", "FD"}) {
    EXPECT_THROW(load(hex(body), [&](auto& e) { e.extractAny(0, value); }), std::runtime_error)
        << body;
  }
}

TEST(BinencEncoding, StringLongerThanSeveralBuffers) {
  // The 40008 body bytes (8-byte count plus text) span three 16384-byte buffers. The int after the
  // text must still read correctly.
  const std::string text(40000, 'q');
  const Bytes bytes = store([&](auto& i) {
    i.insertString(0, text);
    i.insertInt(1, 9);
  });
  std::string back;
  std::int32_t after = 0;
  load(bytes, [&](auto& e) {
    e.extractString(0, back);
    e.extractInt(1, after);
  });
  EXPECT_EQ(back, text);
  EXPECT_EQ(after, 9);
}

}  // namespace
