// JSON packets: the exact text of call, result and error packets, received
// texts with and without a payload, cursor rules, resumable writes, stored
// records, and what reaches the logs.
#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <string>
#include <utility>
#include <vector>

#include "bytestreams.h"
#include "common/largeblocks.h"
#include "everykind.h"
#include "jsonenc/exception.h"
#include "jsonenc/packet.h"
#include "jsonenctest.h"
#include "testing/logcapture.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/exception.h"
#include "zuvi/packetreceiver.h"

namespace {

using jsonenctest::extractError;
using jsonenctest::receive;
using jsonenctest::sendText;
using zuvitest::CollectingWriteStream;
using zuvitest::Inner;
namespace DispatchType = ZUVI::DispatchType;

// Index 0 of each table is the member key that inserts and extracts at index 0 use. The expected
// texts show these keys as "objectName" and "returnValue", sitting beside "Dispatch" in the
// payload.
const char* const kArguments[] = {"objectName", ""};
const char* const kResult[] = {"returnValue", ""};

// Builds an InvokeByName header with objectId -1, method "getObjectId" and completion handler 3.
// Both the first test and the log test use it, so each can expect the same header text.
ZUVI::DispatchInfoHack invokeByName() {
  ZUVI::DispatchInfoHack h;
  h.type = DispatchType::InvokeByName;
  h.invokeSA.objectId = -1;
  h.invokeSA.methodName = "getObjectId";
  h.invokeSA.completionHandlerId = 3;
  return h;
}

// The expected texts show the layout: the header sits under "Dispatch" inside "payload", argument
// members sit beside it, keys appear in alphabetical order, and every sent text ends in a line
// feed.
TEST(JsonencPacket, CallResultAndErrorTexts) {
  const ZUVI::DispatchInfoHack invoke = invokeByName();
  // sendText runs the lambda on a fresh inserter and returns the committed text. The header is
  // written first; pushFieldNames then gives the keys for the indexed insert, and popFieldNames
  // closes that naming.
  const std::string call = sendText([&](ZUVI::IPacketInserter& i) {
    ZUVI::writeDispatchHeader(i, invoke);
    i.pushFieldNames(kArguments);
    i.insertWString(0, L"KOBService");
    i.popFieldNames();
  });
  // The "type" member is the DispatchType written as a number. This check pins that number
  // exactly, as the later result and error checks do.
  EXPECT_EQ(call,
            "{\"payload\":{\"Dispatch\":{\"invokeS\":{\"completionHandlerId\":3,\"methodName\":"
            "\"getObjectId\","
            "\"objectId\":-1},\"type\":156},\"objectName\":\"KOBService\"}}\n");

  // A result header carries only the completion handler id; the returned value goes to the
  // "returnValue" key next to "Dispatch".
  ZUVI::DispatchInfoHack result;
  result.type = DispatchType::Result;
  result.result.completionHandlerId = 3;
  const std::string reply = sendText([&](ZUVI::IPacketInserter& i) {
    ZUVI::writeDispatchHeader(i, result);
    i.pushFieldNames(kResult);
    i.insertInt(0, 5);
    i.popFieldNames();
  });
  EXPECT_EQ(reply,
            "{\"payload\":{\"Dispatch\":{\"result\":{\"completionHandlerId\":3},\"type\":82},"
            "\"returnValue\":5}}\n");

  // An error carries its code and message in the header alone. No field names are pushed, so the
  // payload holds only "Dispatch".
  ZUVI::DispatchInfoHack error;
  error.type = DispatchType::Error;
  error.error.completionHandlerId = 3;
  error.error.errorCode = -1;
  error.error.errorMsg = L"method does not exist";
  const std::string failure =
      sendText([&](ZUVI::IPacketInserter& i) { ZUVI::writeDispatchHeader(i, error); });
  EXPECT_EQ(failure,
            "{\"payload\":{\"Dispatch\":{\"error\":{\"completionHandlerId\":3,\"errorCode\":-1,"
            "\"errorMsg\":\"method does not exist\"},\"type\":69}}}\n");

  // Read back: the header, then the arguments from the same payload.
  ZUVI::DispatchInfoHack header;
  std::wstring name;
  // Reading follows the same order as writing: readDispatchHeader takes "Dispatch", then the
  // pushed names find "objectName" in the same payload object.
  receive(call, [&](ZUVI::IPacketExtractor& e) {
    ZUVI::readDispatchHeader(e, header);
    e.pushFieldNames(kArguments);
    e.extractWString(0, name);
    e.popFieldNames();
  });
  EXPECT_EQ(header.type, DispatchType::InvokeByName);
  EXPECT_EQ(header.invokeSA.objectId, -1);
  EXPECT_EQ(header.invokeSA.methodName, "getObjectId");
  EXPECT_EQ(header.invokeSA.completionHandlerId, 3);
  EXPECT_EQ(name, L"KOBService");
  // header is reused here, and reading the error text overwrites its type and error fields.
  receive(failure, [&](ZUVI::IPacketExtractor& e) { ZUVI::readDispatchHeader(e, header); });
  EXPECT_EQ(header.type, DispatchType::Error);
  EXPECT_EQ(header.error.errorCode, -1);
  EXPECT_EQ(header.error.errorMsg, L"method does not exist");
}

// The direction of a packet is fixed. An out packet refuses extraction and a received one refuses
// insertion, each with a fixed message, and the tests check those messages exactly.
TEST(JsonencPacket, ProtocolBasics) {
  auto protocol = jsonenctest::protocol();
  EXPECT_STREQ(protocol->getName(), "json");
  ZUVI::PacketPtr packet = protocol->createOutPacket(nullptr);
  EXPECT_FALSE(packet->usesMethodIds());
  EXPECT_EQ(packet->getCore(), nullptr);
  EXPECT_EQ(packet->getConnection(), nullptr);
  ZUVI::IPacketInserter& first = packet->getPacketInserter();
  // Repeated calls give back the same inserter, and that inserter points back at its packet.
  EXPECT_EQ(&packet->getPacketInserter(), &first);
  EXPECT_EQ(first.getPacket(), packet.get());
  try {
    packet->getPacketExtractor();
    ADD_FAILURE() << "extracting from a packet to be sent";
  } catch (const JsonEncoding::InternalException& e) {
    EXPECT_STREQ(e.what(), "cannot extract from a package that is to be sent");
  }
  packet.reset();

  JsonEncoding::PacketPtr in = jsonenctest::received("{\"payload\":{}}");
  try {
    in->getPacketInserter();
    ADD_FAILURE() << "inserting into a received packet";
  } catch (const JsonEncoding::InternalException& e) {
    EXPECT_STREQ(e.what(), "cannot insert on a received package");
  }
  EXPECT_EQ(in->getPacketExtractor().getPacket(), in.get());
  in.reset();

  // With nothing inserted, the payload is written as null, not as an empty object.
  EXPECT_EQ(sendText([](ZUVI::IPacketInserter&) {}), "{\"payload\":null}\n");
  std::vector<unsigned char> bytes;
  // storeRecord with a null record is refused with InvalidUseException, before anything about the
  // bytes is checked.
  EXPECT_THROW(protocol->storeRecord(nullptr, bytes), ZUVI::InvalidUseException);
}

// The protocol's size limit holds both ways: its receivers refuse a longer
// message, its packets refuse to write one.
TEST(JsonencPacket, TheProtocolsLimitBoundsWhatIsReceivedAndSent) {
  // A protocol limited to 30 bytes, given as the third constructor argument.
  Common::SmartPtr<JsonEncoding::PacketProtocol> limited(
      new JsonEncoding::PacketProtocol(nullptr, "UTF-8", 30));
  EXPECT_EQ(limited->getMaxMessageLength(), 30u);
  EXPECT_EQ(jsonenctest::protocol()->getMaxMessageLength(), 2147483647u);  // 0: the largest
  // The fixed parts of the text take 20 bytes, so size 30 gives 10 x's and size 31 gives 11. These
  // two sizes sit on each side of the limit.
  for (const std::size_t size : {30u, 31u}) {
    const std::string text = "{\"payload\":{\"s\":\"" + std::string(size - 20, 'x') + "\"}}";
    ASSERT_EQ(text.size(), size);
    Common::SmartPtr<ZUVI::IPacketReceiver> receiver(limited->createPacketReceiver(nullptr));
    zuvitest::ChunkedReadStream stream(zuvitest::Bytes(text.begin(), text.end()), 0);
    ZUVI::PacketPtr slot;
    if (size == 30) {
      ASSERT_TRUE(receiver->receiveData(&stream, slot));
      // A received packet's size is its text without the line feed.
      EXPECT_EQ(slot->getSize(), size);
      slot.reset();
    } else {
      EXPECT_THROW(receiver->receiveData(&stream, slot), JsonEncoding::InternalException);
    }

    ZUVI::PacketPtr out = limited->createOutPacket(nullptr);
    static const char* const names[] = {"s", nullptr};
    out->getPacketInserter().pushFieldNames(names);
    out->getPacketInserter().insertString(0, std::string(size - 20, 'x'));
    CollectingWriteStream wire;
    if (size == 30) {
      EXPECT_TRUE(out->commit(&wire));
      EXPECT_EQ(std::string(wire.bytes.begin(), wire.bytes.end()), text + "\n");
      // The written size is 31, counting the line feed, yet the 30-byte text passed the limit. So
      // the limit applies to the text before its line feed.
      EXPECT_EQ(out->getSize(), size + 1);
    } else {
      try {
        out->commit(&wire);
        ADD_FAILURE() << "a packet beyond the limit was written";
      } catch (const JsonEncoding::InternalException& e) {
        EXPECT_STREQ(e.what(), "packet too large: more than 30 bytes");
      }
      // A refused commit writes no bytes at all, not even a prefix of the message.
      EXPECT_TRUE(wire.bytes.empty());
    }
    out.reset();
  }
}

// A large message, or a small one whose tree would take more than three
// times its text, is read header first: the routing gets the dispatch
// header alone, the next reader the whole payload. Other small messages are
// read whole at once. The text is let go once parsed whole, and a payload
// whose tree would take more than the limit fails as text that does not
// parse, on the second reading, when the call's header is known.
TEST(JsonencPacket, TextsAreParsedHeaderFirstUnlessSmallWithASmallTree) {
  using JsonEncoding::Packet;
  // `count` copies of `item` in the payload's member "n", an array.
  auto payloadOf = [](const std::string& item, std::size_t count) {
    // For example, payloadOf("1", 2) gives {"payload":{"Dispatch":{"t":7},"n":[1,1]}}.
    std::string items;
    for (std::size_t i = 0; i < count; ++i) items += (i == 0 ? "" : ",") + item;
    return "{\"payload\":{\"Dispatch\":{\"t\":7},\"n\":[" + items + "]}}";
  };
  const std::string branch = R"({"active":true,"authId":3,"id":17,"name":"scenario-17"})";
  struct Case {
    std::string name;
    std::string text;
    bool headerFirst;
    bool parsed;
  };
  // headerFirst means the first extractor sees only "Dispatch"; parsed false means the second
  // reading throws. Each "123456789" item plus its comma takes 10 bytes, so kWholeParseSize/10+1
  // copies pass the size.
  const Case cases[] = {
      {"large, numbers", payloadOf("123456789", Packet::kWholeParseSize / 10 + 1), true, true},
      {"small, numbers", payloadOf("123456789", 2000), false, true},
      {"small, records", payloadOf(branch, 1000), true, true},
      {"small, empty arrays", payloadOf("[]", 30000), true, false},
      {"large, empty arrays", payloadOf("[]", Packet::kWholeParseSize / 3 + 1), true, false},
  };
  for (const Case& c : cases) {
    // This keeps the cases honest: a name starts with "large" exactly when its text exceeds
    // kWholeParseSize.
    EXPECT_EQ(c.text.size() > Packet::kWholeParseSize, c.name.rfind("large", 0) == 0) << c.name;
    JsonEncoding::PacketPtr packet = jsonenctest::received(c.text);
    EXPECT_EQ(packet->getSize(), c.text.size());
    ZUVI::IPacketExtractor& first = packet->getPacketExtractor();
    const std::vector<std::string> header = {"Dispatch"};
    const std::vector<std::string> whole = {"Dispatch", "n"};
    // After the first extractor, a header-first packet still holds its whole text for the second
    // reading. A packet parsed whole has already let its text go.
    EXPECT_EQ(packet->payload().getMemberNames(), c.headerFirst ? header : whole) << c.name;
    EXPECT_EQ(packet->text().size(), c.headerFirst ? c.text.size() : 0) << c.name;
    try {
      // The second call returns the same extractor object. For header-first packets this call
      // parses the rest, so it is the point where a tree over the limit throws.
      EXPECT_EQ(&packet->getPacketExtractor(), &first);
      EXPECT_TRUE(c.parsed) << c.name;
      EXPECT_EQ(packet->payload().getMemberNames(), whole) << c.name;
      EXPECT_TRUE(packet->text().empty()) << c.name;
    } catch (const JsonEncoding::InternalException& e) {
      EXPECT_FALSE(c.parsed) << c.name;
      EXPECT_STREQ(e.what(), "json parse error");
    }
    // The packet's size stays the text's length even after its text has been let go.
    EXPECT_EQ(packet->getSize(), c.text.size());
    packet.reset();
  }
  // These checks pin the limits: 1000 bytes of text give 24000 plus 64 KiB, and 16 MiB gives 40
  // MiB plus 64 KiB rather than 24 times as much. waitingTreeLimit(1000) gives three times plus 64
  // KiB.
  EXPECT_EQ(Packet::treeLimit(1000, 16u << 20), 24000u + 64 * 1024);
  EXPECT_EQ(Packet::treeLimit(16u << 20, 16u << 20), (40u << 20) + 64 * 1024);
  EXPECT_EQ(Packet::waitingTreeLimit(1000), 3000u + 64 * 1024);
}

// A payload of {} or null is accepted, and a missing member then reads as 0. Any other shape, and
// text that does not parse, fails with the listed message.
TEST(JsonencPacket, ReceivedTextsWithoutPayload) {
  struct Case {
    const char* text;
    const char* error;  // "" when the packet is accepted
  };
  const std::vector<Case> cases = {
      {"{\"payload\":{}}", ""},
      {"{\"payload\":null}", ""},
      {"{\"other\":1}", "received a message without further payload"},
      {"{\"payload\":5}", "received a message without further payload"},
      {"{\"payload\":[]}", "received a message without further payload"},
      {"[{\"payload\":{}}]", "received a message without further payload"},
      {"{\"payload\":{\"f\":}", "json parse error"},
      {"not json", "json parse error"},
      {"", "json parse error"},
  };
  for (const Case& c : cases) {
    JsonEncoding::PacketPtr packet = jsonenctest::received(c.text);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failure leaves the packet unprepared
      std::string error;
      try {
        // Starting at 7 proves that extractInt writes 0 for a missing member rather than leaving
        // the value as it was.
        std::int32_t value = 7;
        ZUVI::IPacketExtractor& e = packet->getPacketExtractor();
        e.pushFieldNames(jsonenctest::kOneField);
        e.extractInt(0, value);
        EXPECT_EQ(value, 0) << c.text;
      } catch (const JsonEncoding::InternalException& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.error) << c.text;
    }
    packet.reset();
  }
}

// Nesting beyond the reader's bound is a parse error, never a deep recursion.
TEST(JsonencPacket, TooDeepIsAParseError) {
  // Five thousand nested arrays, passed inside member "f", so the depth limit is reached while
  // extractAny reads.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  ZUVI::AnyA any;
  EXPECT_EQ(extractError("{\"f\":" + deep + "}",
                         [&](ZUVI::IPacketExtractor& e) {
                           e.pushFieldNames(jsonenctest::kOneField);
                           e.extractAny(0, any);
                         }),
            "json parse error");
}

// A committed text of 24 bytes goes to a stream built with 5. commit returns false while bytes
// remain, and each call resumes where the last one stopped.
TEST(JsonencPacket, CommitResumesAfterShortWrites) {
  ZUVI::PacketPtr packet = jsonenctest::protocol()->createOutPacket(nullptr);
  ZUVI::IPacketInserter& i = packet->getPacketInserter();
  i.pushFieldNames(jsonenctest::kOneField);
  i.insertInt(0, 12345);
  i.popFieldNames();
  CollectingWriteStream stream(5);
  int calls = 0;
  while (!packet->commit(&stream)) ++calls;
  EXPECT_GT(calls, 3);
  EXPECT_EQ(std::string(stream.bytes.begin(), stream.bytes.end()), "{\"payload\":{\"f\":12345}}\n");
  const int writes = stream.calls;
  // A packet already fully written returns true again without calling the stream's write.
  EXPECT_TRUE(packet->commit(&stream));
  EXPECT_EQ(stream.calls, writes);
  packet.reset();
}

// storeRecord puts the record's indented JSON, with its line feed, ahead of the bytes the vector
// already held.
TEST(JsonencPacket, StoredRecordIsStyledTextInFront) {
  Inner record;
  record.id = 77;
  record.name = L"x";
  std::vector<unsigned char> bytes = {'t', 'a', 'i', 'l'};
  jsonenctest::protocol()->storeRecord(&record, bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "{\n   \"id\" : 77,\n   \"name\" : \"x\"\n}\ntail");

  Inner loaded;
  jsonenctest::protocol()->loadRecord(&loaded, bytes);  // what follows the first value is ignored
  EXPECT_TRUE(loaded == record);
  try {
    // A truncated object fails with the same parse error that received packets use.
    jsonenctest::protocol()->loadRecord(&loaded, std::vector<unsigned char>{'{', 'x'});
    ADD_FAILURE() << "malformed stored record";
  } catch (const JsonEncoding::InternalException& e) {
    EXPECT_STREQ(e.what(), "json parse error");
  }
}

// An unknown character set fails when the inserter is first asked for, not when the packet is
// created. storeRecord fails the same way and leaves the vector empty.
TEST(JsonencPacket, ConvertersThatCannotBeOpened) {
  auto protocol = jsonenctest::protocol("NO-SUCH-CHARSET");
  ZUVI::PacketPtr packet = protocol->createOutPacket(nullptr);
  try {
    packet->getPacketInserter();
    ADD_FAILURE() << "unknown character set";
  } catch (const JsonEncoding::InternalException& e) {
    EXPECT_STREQ(e.what(), "Unable to initialize charset converter");
  }
  packet.reset();
  Inner record;
  std::vector<unsigned char> bytes;
  EXPECT_THROW(protocol->storeRecord(&record, bytes), JsonEncoding::InternalException);
  EXPECT_TRUE(bytes.empty());
}

// Packet bodies carry user tokens: the logs see a packet's length and its
// header, never its arguments.
TEST(JsonencPacket, LogsShowHeaderAndLengthOnly) {
  // Collects everything this logger writes at trace level and above, so any line that carried
  // arguments would be seen.
  kobtest::LogCapture capture("ZUVI.Json.Packet", log4cxx::Level::getTrace());
  const ZUVI::DispatchInfoHack invoke = invokeByName();
  const std::string text = sendText([&](ZUVI::IPacketInserter& i) {
    ZUVI::writeDispatchHeader(i, invoke);
    i.pushFieldNames(kArguments);
    // The argument carries the marker that no log line may contain.
    i.insertWString(0, L"digest-SECRET");
    i.popFieldNames();
  });
  receive(text, [](ZUVI::IPacketExtractor& e) {
    ZUVI::DispatchInfoHack header;
    ZUVI::readDispatchHeader(e, header);
  });
  const std::string header =
      "{\"invokeS\":{\"completionHandlerId\":3,\"methodName\":\"getObjectId\",\"objectId\":-1},"
      "\"type\":156}";
  // Both the commit and initReceive lines must report the same count, the length of the sent text.
  const std::string length = std::to_string(text.size());
  bool sent = false, read = false;
  for (const kobtest::LogLine& line : capture.lines()) {
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    sent = sent || line.message == "commit: (" + length + " chars) " + header;
    read = read || line.message == "initReceive: (" + length + " chars) " + header;
  }
  EXPECT_TRUE(sent);
  EXPECT_TRUE(read);
}

// A top-level number is a message without payload. Raising that exception writes exactly one WARN
// line, with the exception's text as its message.
TEST(JsonencPacket, InternalExceptionLogsAtWarn) {
  kobtest::LogCapture capture("ZUVI.Exceptions.JsonEncoding.InternalException",
                              log4cxx::Level::getWarn());
  EXPECT_EQ(extractError("5", [](ZUVI::IPacketExtractor&) {}),
            "received a message without further payload");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].message, "received a message without further payload");
}

}  // namespace

// Large texts, on the way out and in, are written into buffers that earlier
// large messages left behind, and small ones give such a buffer back: in any
// order of sizes, every message is exactly its own, and every string read
// back is the one sent.
TEST(JsonencPacket, MessagesInKeptBuffersAreExactlyTheirOwn) {
  // Emptying the kept blocks first means hasText below reflects only this test's messages.
  Common::LargeBlocks::clear();
  // Large and small sizes are interleaved, each with its own fill letter. Bytes left over from an
  // earlier message would then show up as the wrong letter.
  const std::vector<std::pair<std::size_t, char>> sent = {
      {100000, 'a'}, {10, 'b'}, {60000, 'c'}, {90000, 'd'}, {40, 'e'}, {70000, 'f'}, {5, 'g'}};
  std::string wireText;
  for (const auto& [size, fill] : sent) {
    ZUVI::PacketPtr out = jsonenctest::protocol()->createOutPacket(nullptr);
    out->getPacketInserter().pushFieldNames(jsonenctest::kOneField);
    out->getPacketInserter().insertString(0, std::string(size, fill));
    CollectingWriteStream wire;
    EXPECT_TRUE(out->commit(&wire));
    const std::string text(wire.bytes.begin(), wire.bytes.end());
    EXPECT_EQ(text, "{\"payload\":{\"f\":\"" + std::string(size, fill) + "\"}}\n") << fill;
    // A small message must not end up in a kept buffer of kSmallest or more.
    if (size < Common::LargeBlocks::kSmallest) {
      EXPECT_LT(static_cast<JsonEncoding::Packet*>(out.get())->text().capacity(),
                Common::LargeBlocks::kSmallest)
          << fill;
    }
    out.reset();
    wireText += text;
  }
  // After the large sends, at least one buffer is kept for later messages.
  EXPECT_TRUE(Common::LargeBlocks::hasText());

  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(
      jsonenctest::protocol()->createPacketReceiver(nullptr));
  // All the messages come back one after another in 4096-byte reads, so large texts are built
  // across many reads.
  zuvitest::ChunkedReadStream stream(zuvitest::Bytes(wireText.begin(), wireText.end()), 4096);
  // First takes a packet already framed by earlier reads, and only then reads more. It returns
  // nullptr once the stream is exhausted with no message complete.
  auto next = [&]() -> ZUVI::PacketPtr {
    ZUVI::PacketPtr slot;
    if (receiver->receiveNextPacket(slot)) return slot;
    while (!stream.exhausted()) {
      if (receiver->receiveData(&stream, slot)) return slot;
    }
    return nullptr;
  };
  for (const auto& [size, fill] : sent) {
    ZUVI::PacketPtr packet = next();
    ASSERT_NE(packet, nullptr) << fill;
    std::string value;
    ZUVI::IPacketExtractor& e = packet->getPacketExtractor();
    e.pushFieldNames(jsonenctest::kOneField);
    e.extractString(0, value);
    EXPECT_EQ(value, std::string(size, fill));
    packet.reset();
  }
  // Emptying the kept blocks again means later tests do not start with this test's buffers.
  Common::LargeBlocks::clear();
}
