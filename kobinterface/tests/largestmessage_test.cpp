// The largest messages the service's own calls produce and accept fit the
// default limits of both encodings: the answers of its read methods (10 000
// branches, 10 000 revisions, categories and profiles by the thousand, a
// full portion of a pull, the values of a tuple), and the arguments it
// takes (a change set of 262 144 changes, a thousand identifiers). Each is
// written, received through a receiver that applies the limit, read as
// routing reads it (its header) and then whole, and compared with what was
// sent. In JSON, the tree each one parses into stays well under the
// bound on trees: the figures are recorded per message.
//
// The service cuts and refuses its answers by kob::WireBytes: its measure
// bounds what every message takes in both encodings (texts, a JSON
// reader's values), also for the texts that JSON makes longest (control
// characters, six bytes each), the shortest values (whose JSON values take
// the most per byte) and doubles of every form; a change set cut at half
// the bound by that measure, of the worst content, passes the receiver's
// bounds.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "binenc/packetprotocol.h"
#include "bytestreams.h"
#include "common/smartptr.h"
#include "json/reader.h"
#include "json/value.h"
#include "jsonenc/packet.h"
#include "jsonenc/packetprotocol.h"
#include "kobinterface/applicationdb.h"
#include "kobinterface/categoryvc.h"
#include "kobinterface/kobrecords.h"
#include "kobinterface/wirebytes.h"
#include "samples.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/generatedsupport.h"
#include "zuvi/packet.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"
#include "zuvi/packetreceiver.h"

namespace {

using DB = kob::ApplicationDBTables;
using VC = kob::CategoryVCTables;
using Write = std::function<void(ZUVI::IPacketInserter&)>;
// Reads the message's values and tells whether they are the ones sent.
using Check = std::function<bool(ZUVI::IPacketExtractor&)>;

// One message of the service: a call of `method` or its result, whose
// values go under `fields`.
struct Message {
  std::string name;
  const ZUVI::MethodInfo* method;
  bool result;
  const char* const* fields;
  Write write;
  Check check;
};

// The message as `protocol` puts it on the wire.
zuvitest::Bytes wire(ZUVI::IPacketProtocol& protocol, const Message& m) {
  ZUVI::PacketPtr packet = protocol.createOutPacket(nullptr);
  zuvitest::CollectingWriteStream out;
  ZUVI::DispatchInfoHack header;
  if (m.result) {
    header.type = ZUVI::DispatchType::Result;
    header.result.completionHandlerId = 2;
  } else {
    header.type =
        packet->usesMethodIds() ? ZUVI::DispatchType::Invoke : ZUVI::DispatchType::InvokeByName;
    header.invoke.objectId = 7;
    header.invoke.methodId = m.method->methodId;
    header.invoke.completionHandlerId = 2;
    header.invokeSA.objectId = 7;
    header.invokeSA.methodName = m.method->methodName;
    header.invokeSA.completionHandlerId = 2;
  }
  ZUVI::IPacketInserter& values = packet->getPacketInserter();
  ZUVI::writeDispatchHeader(values, header);
  values.pushFieldNames(m.fields);
  m.write(values);
  values.popFieldNames();
  EXPECT_TRUE(packet->commit(&out));
  return out.bytes;
}

// Receives `bytes` as a connection would, reads the header as routing
// does, then the values as the skeleton or the caller does; whether they
// are the ones sent.
bool receive(ZUVI::IPacketProtocol& protocol, const zuvitest::Bytes& bytes, const Message& m) {
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(protocol.createPacketReceiver(nullptr));
  zuvitest::ChunkedReadStream stream(bytes, 0);
  ZUVI::PacketPtr packet;
  while (!receiver->receiveData(&stream, packet)) {
    if (stream.exhausted()) throw std::runtime_error("the packet did not complete");
  }
  ZUVI::DispatchInfoHack header;
  ZUVI::readDispatchHeader(packet->getPacketExtractor(), header);
  ZUVI::IPacketExtractor& values = packet->getPacketExtractor();
  values.pushFieldNames(m.fields);
  const bool same = m.check(values);
  values.popFieldNames();
  return same;
}

// A result holding the sequence `records`.
template <class Record>
Message sequenceResult(const std::string& name, const ZUVI::MethodInfo& method,
                       const char* const* fields, std::vector<Record> records) {
  auto sent = std::make_shared<std::vector<Record>>(std::move(records));
  return Message{name, &method, true, fields,
                 [sent](ZUVI::IPacketInserter& i) { ZUVI::insertRecordSequence(i, 0, *sent); },
                 [sent](ZUVI::IPacketExtractor& e) {
                   std::vector<Record> got;
                   ZUVI::extractRecordSequence(e, 0, got);
                   return kobtest::sameRecords(got, *sent);
                 }};
}

// A result holding the record `record`.
template <class Record>
Message recordResult(const std::string& name, const ZUVI::MethodInfo& method,
                     const char* const* fields, Record record) {
  auto sent = std::make_shared<Record>(std::move(record));
  return Message{name, &method, true, fields,
                 [sent](ZUVI::IPacketInserter& i) { i.insertRecord(0, *sent); },
                 [sent](ZUVI::IPacketExtractor& e) {
                   Record got;
                   e.extractRecord(0, got);
                   return kobtest::sameRecord(got, *sent);
                 }};
}

// PushNextChanges(id, set).
Message push(const std::string& name, kob::ChangeSet set) {
  auto sent = std::make_shared<kob::ChangeSet>(std::move(set));
  return Message{name, &VC::PushNextChanges, false, VC::PushNextChanges_arguments,
                 [sent](ZUVI::IPacketInserter& i) {
                   i.insertWString(0, L"8b4f0e2c-change-set");
                   i.insertRecord(1, *sent);
                 },
                 [sent](ZUVI::IPacketExtractor& e) {
                   std::wstring id;
                   kob::ChangeSet got;
                   e.extractWString(0, id);
                   e.extractRecord(1, got);
                   return id == L"8b4f0e2c-change-set" && kobtest::sameRecord(got, *sent);
                 }};
}

// ConnectToCategory(name, identifiers, callback).
Message connect(const std::string& name, std::vector<kob::Identifier> identifiers) {
  auto sent = std::make_shared<std::vector<kob::Identifier>>(std::move(identifiers));
  return Message{name, &DB::ConnectToCategory, false, DB::ConnectToCategory_arguments,
                 [sent](ZUVI::IPacketInserter& i) {
                   i.insertWString(0, L"Sales");
                   ZUVI::insertRecordSequence(i, 1, *sent);
                 },
                 [sent](ZUVI::IPacketExtractor& e) {
                   std::wstring category;
                   std::vector<kob::Identifier> got;
                   e.extractWString(0, category);
                   ZUVI::extractRecordSequence(e, 1, got);
                   return category == L"Sales" && kobtest::sameRecords(got, *sent);
                 }};
}

// Made once for both tests.
const std::vector<Message>& largestMessages() {
  static const std::vector<Message> messages = {
      sequenceResult("EnumerateBranches, 100 branches", DB::EnumerateBranches,
                     DB::EnumerateBranches_result, kobtest::manyBranches(100)),
      sequenceResult("EnumerateBranches, 10 000 branches", DB::EnumerateBranches,
                     DB::EnumerateBranches_result, kobtest::manyBranches(10000)),
      recordResult("GetBranchById", DB::GetBranchById, DB::GetBranchById_result,
                   kobtest::manyBranches(1)[0]),
      sequenceResult("GetRevisions, 10 000 revisions of 5 changes", DB::GetRevisions,
                     DB::GetRevisions_result, kobtest::manyRevisions(10000, 5)),
      sequenceResult("EnumerateCategories, 1 000 of 20 identifiers", DB::EnumerateCategories,
                     DB::EnumerateCategories_result, kobtest::manyCategories(1000, 20)),
      sequenceResult("EnumerateAuthorizationProfiles, 1 000 of 20 entries",
                     DB::EnumerateAuthorizationProfiles, DB::EnumerateAuthorizationProfiles_result,
                     kobtest::manyProfiles(1000, 20)),
      recordResult("PullNextChanges, a portion of 3-dimensional doubles", VC::PullNextChanges,
                   VC::PullNextChanges_result, kobtest::portionOfValues(3, false)),
      recordResult("PullNextChanges, a portion of 4-dimensional texts", VC::PullNextChanges,
                   VC::PullNextChanges_result, kobtest::portionOfValues(4, true)),
      recordResult("PullNextChanges, a portion of labels", VC::PullNextChanges,
                   VC::PullNextChanges_result, kobtest::portionOfLabels()),
      recordResult("GetValueLog, 100 000 values", VC::GetValueLog, VC::GetValueLog_result,
                   kobtest::manyValuesOfATuple(100000)),
      push("PushNextChanges, a portion of 3-dimensional doubles",
           kobtest::portionOfValues(3, false)),
      push("PushNextChanges, a portion of 4-dimensional texts", kobtest::portionOfValues(4, true)),
      connect("ConnectToCategory, 1 000 identifiers of 3 dimensions",
              kobtest::manyIdentifiers(1000, 3)),
  };
  return messages;
}

TEST(LargestMessages, FitTheDefaultLimitsOfBothEncodingsAndReadBackWhole) {
  Common::SmartPtr<ZUVI::IConfig> defaults(ZUVI::ICore::standardConfig());
  Common::SmartPtr<ZUVI::IPacketProtocol> binary(new BinaryEncoding::PacketProtocol(
      nullptr, defaults->getBinaryPacketBufferSize(), "UTF-8", defaults->getBinaryMaxPacketSize()));
  Common::SmartPtr<ZUVI::IPacketProtocol> json(
      new JsonEncoding::PacketProtocol(nullptr, "UTF-8", defaults->getJSONMaxPacketSize()));
  for (const Message& m : largestMessages()) {
    for (ZUVI::IPacketProtocol* protocol : {binary.get(), json.get()}) {
      const std::string what = m.name + " in " + protocol->getName();
      const zuvitest::Bytes bytes = wire(*protocol, m);
      RecordProperty(what, std::to_string(bytes.size() >> 10) + " KiB");
      EXPECT_TRUE(receive(*protocol, bytes, m)) << what;
    }
  }
}

// What the tree of each message takes, per byte of its text: ordinary
// records stay at half the bound's multiple or below.
TEST(LargestMessages, JsonTreesStayWellUnderTheirBound) {
  Common::SmartPtr<ZUVI::IConfig> defaults(ZUVI::ICore::standardConfig());
  Common::SmartPtr<ZUVI::IPacketProtocol> json(
      new JsonEncoding::PacketProtocol(nullptr, "UTF-8", defaults->getJSONMaxPacketSize()));
  const std::size_t maxLength = static_cast<std::size_t>(defaults->getJSONMaxPacketSize());
  for (const Message& m : largestMessages()) {
    const zuvitest::Bytes bytes = wire(*json, m);
    Json::Reader reader;
    Json::Value root;
    ASSERT_TRUE(reader.parse(reinterpret_cast<const char*>(bytes.data()),
                             reinterpret_cast<const char*>(bytes.data() + bytes.size()), root,
                             false))
        << m.name;
    const double perByte = double(reader.memoryUsed()) / double(bytes.size());
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.1f", perByte);
    RecordProperty(m.name + ": tree bytes per text byte", figure);
    EXPECT_LE(perByte * 2, double(JsonEncoding::Packet::kTreeBytesPerTextByte)) << m.name;
    EXPECT_LE(reader.memoryUsed(), JsonEncoding::Packet::treeLimit(bytes.size(), maxLength))
        << m.name;
  }
}

// --- The wire measure -----------------------------------------------------------

using Encoding = kob::WireBytes::Encoding;

kob::WireBytes measureOf(ZUVI::IPacketProtocol& protocol) {
  return kob::WireBytes(std::string(protocol.getName()) == "json" ? Encoding::kJson
                                                                  : Encoding::kBinary);
}

// The measure of a change set as a pull takes it: the change set's own
// fields, each record as it stands empty, and then each element alone.
std::size_t rowByRow(const kob::WireBytes& wire, const kob::ChangeSet& set) {
  kob::ChangeSet frame;
  frame.seqNo = set.seqNo;
  frame.final = set.final;
  std::size_t bytes = wire.Record(frame);
  for (const kob::ElementValues& e : set.elements) {
    kob::ElementValues empty;
    empty.elementSpace = e.elementSpace;
    bytes += wire.Element(empty);
    for (const int n : e.elementNumbers) bytes += wire.Int(n);
    for (const std::wstring& label : e.elementLabels) bytes += wire.Text(label);
  }
  for (const kob::IdentifierValues& v : set.values) {
    kob::IdentifierValues empty;
    empty.id = v.id;
    empty.isSnapshot = v.isSnapshot;
    bytes += wire.Element(empty);
    for (const int n : v.tuples) bytes += wire.Int(n);
    for (const int n : v.intValues) bytes += wire.Int(n);
    for (const double d : v.doubleValues) bytes += wire.Double(d);
    for (const std::wstring& text : v.stringValues) bytes += wire.Text(text);
    for (const int n : v.revision) bytes += wire.Int(n);
  }
  return bytes;
}

// Texts of every kind: plain, quotes and backslashes, control characters
// (each its own escape, or six bytes), characters of two to four bytes,
// empty and one character long.
std::vector<std::wstring> everyKindOfText(std::size_t length) {
  std::vector<std::wstring> texts;
  for (const wchar_t c : {L'x', L'"', L'\\', L'\n', L'\x01', L'\x1f', L'\x7f', L'\u00e9',
                          L'\u4e2d', L'\uffff', L'\U0001F600'})
    texts.push_back(std::wstring(length, c));
  texts.push_back(L"");
  texts.push_back(L"a");
  return texts;
}

// Labels and values of every kind, in one change set.
kob::ChangeSet everyKindOfChange(std::size_t textLength) {
  kob::ChangeSet set;
  set.seqNo = 12345;
  kob::ElementValues labels;
  labels.elementSpace = L"Items \"quoted\"";
  int n = 0;
  for (const std::wstring& label : everyKindOfText(128)) {
    labels.elementNumbers.push_back(n++);
    labels.elementLabels.push_back(label);
  }
  for (const int number : {INT_MIN, INT_MAX, -1, 0, 9, 10, 1000000})
    labels.elementNumbers.push_back(number), labels.elementLabels.push_back(L"n");
  set.elements = {labels};
  kob::IdentifierValues texts;
  texts.id = kobtest::sampleIdentifier(2);
  for (const std::wstring& text : everyKindOfText(textLength)) {
    texts.tuples.insert(texts.tuples.end(), {INT_MIN, INT_MAX});
    texts.stringValues.push_back(text);
    texts.revision.push_back(INT_MAX);
  }
  kob::IdentifierValues doubles;
  doubles.id = kobtest::sampleIdentifier(1);
  for (const double d : {0.0, 0.5, 1.0, -1.0, 0.1, 1e15, 1e16, 123456789012345.6,
                         9999999999999999.0, 5e-5, 1e-4, 0.00012345678901234567, 1e300, -1e-300,
                         DBL_MAX, -DBL_MAX, DBL_MIN, 4.9e-324, -1.2345678901234567e-300}) {
    doubles.tuples.push_back(7);
    doubles.doubleValues.push_back(d);
    doubles.revision.push_back(1);
  }
  kob::IdentifierValues ints;
  ints.id = kobtest::sampleIdentifier(0);
  ints.intValues = {INT_MIN, INT_MAX, 0, -1, 7};
  ints.revision = {1, 2, 3, 4, 5};
  set.values = {texts, doubles, ints};
  return set;
}

// A change set filled, as a pull fills it, up to `bytes` by the measure
// with copies of the one row `one` holds (in its first element set or its
// first values record).
kob::ChangeSet filledWith(const kob::WireBytes& wire, const kob::ChangeSet& one, std::size_t bytes) {
  kob::ChangeSet set = one;
  for (auto& e : set.elements) e.elementNumbers.clear(), e.elementLabels.clear();
  for (auto& v : set.values) {
    v.tuples.clear(), v.intValues.clear(), v.doubleValues.clear(), v.stringValues.clear();
    v.revision.clear();
  }
  const std::size_t row = rowByRow(wire, one) - rowByRow(wire, set);
  for (std::size_t taken = rowByRow(wire, set) + row; taken <= bytes; taken += row) {
    for (auto& e : set.elements) {
      e.elementNumbers.push_back(one.elements[0].elementNumbers[0]);
      e.elementLabels.push_back(one.elements[0].elementLabels[0]);
    }
    for (auto& v : set.values) {
      const kob::IdentifierValues& o = one.values[0];
      v.tuples.insert(v.tuples.end(), o.tuples.begin(), o.tuples.end());
      v.intValues.insert(v.intValues.end(), o.intValues.begin(), o.intValues.end());
      v.doubleValues.insert(v.doubleValues.end(), o.doubleValues.begin(), o.doubleValues.end());
      v.stringValues.insert(v.stringValues.end(), o.stringValues.begin(), o.stringValues.end());
      v.revision.insert(v.revision.end(), o.revision.begin(), o.revision.end());
    }
  }
  return set;
}

TEST(WireMeasure, BoundsEveryMessageInBothEncodings) {
  Common::SmartPtr<ZUVI::IPacketProtocol> binary(
      new BinaryEncoding::PacketProtocol(nullptr, 16384, "UTF-8", 0));
  Common::SmartPtr<ZUVI::IPacketProtocol> json(new JsonEncoding::PacketProtocol(nullptr, "UTF-8", 0));
  const kob::ChangeSet atTheLimit = everyKindOfChange(65535);
  const std::vector<kob::Revision> revisions = kobtest::manyRevisions(1000, 5);
  const kob::IdentifierValues log = atTheLimit.values[0];
  struct Case {
    Message message;
    std::function<std::size_t(const kob::WireBytes&)> measure;
  };
  const Case cases[] = {
      {recordResult("a change set of every kind of change, texts at the limit",
                    VC::PullNextChanges, VC::PullNextChanges_result, atTheLimit),
       [&](const kob::WireBytes& w) { return rowByRow(w, atTheLimit); }},
      {recordResult("a change set of every kind of change, texts at the limit, whole",
                    VC::PullNextChanges, VC::PullNextChanges_result, atTheLimit),
       [&](const kob::WireBytes& w) { return w.Record(atTheLimit); }},
      {recordResult("a full portion of labels", VC::PullNextChanges, VC::PullNextChanges_result,
                    kobtest::portionOfLabels()),
       [&](const kob::WireBytes& w) { return rowByRow(w, kobtest::portionOfLabels()); }},
      {recordResult("a value log of texts at the limit", VC::GetValueLog, VC::GetValueLog_result,
                    log),
       [&](const kob::WireBytes& w) { return w.Record(log); }},
      {sequenceResult("1 000 revisions", DB::GetRevisions, DB::GetRevisions_result, revisions),
       [&](const kob::WireBytes& w) { return w.Sequence(revisions); }},
  };
  for (const Case& c : cases) {
    std::size_t either = 0;
    for (ZUVI::IPacketProtocol* protocol : {binary.get(), json.get()}) {
      const std::string what = c.message.name + " in " + protocol->getName();
      const std::size_t measure = c.measure(measureOf(*protocol));
      either = std::max(either, measure);
      const zuvitest::Bytes bytes = wire(*protocol, c.message);
      RecordProperty(what + ": bytes and measure",
                     std::to_string(bytes.size()) + " " + std::to_string(measure));
      EXPECT_LE(bytes.size(), measure + kob::WireBytes::kMessageFrame) << what;
      if (protocol == json.get()) {
        Json::Reader reader;
        Json::Value root;
        ASSERT_TRUE(reader.parse(reinterpret_cast<const char*>(bytes.data()),
                                 reinterpret_cast<const char*>(bytes.data() + bytes.size()), root,
                                 false))
            << what;
        EXPECT_LE(reader.memoryUsed(),
                  kob::WireBytes::kTreeShare * (measure + kob::WireBytes::kMessageFrame))
            << what;
      }
    }
    EXPECT_GE(c.measure(kob::WireBytes(Encoding::kEither)), either) << c.message.name;
  }
  // Ordinary labels are measured closely: a pull cut by the measure fills
  // its change sets.
  const kob::ChangeSet labels = kobtest::portionOfLabels();
  const Message labelsMessage = recordResult("labels", VC::PullNextChanges,
                                             VC::PullNextChanges_result, labels);
  for (ZUVI::IPacketProtocol* protocol : {binary.get(), json.get()})
    EXPECT_LE(rowByRow(measureOf(*protocol), labels), wire(*protocol, labelsMessage).size() * 11 / 10)
        << protocol->getName();
}

// A change set cut at half the default bound by the measure, made of one
// kind of change over and over, each the costliest per byte of its kind,
// passes the bounds of a receiver with the default bounds: its text and,
// in JSON, the values it parses into.
TEST(WireMeasure, AChangeSetCutAtHalfTheBoundPassesTheReceiversBounds) {
  Common::SmartPtr<ZUVI::IConfig> defaults(ZUVI::ICore::standardConfig());
  const std::size_t jsonBound = static_cast<std::size_t>(defaults->getJSONMaxPacketSize());
  // The binary measure is the binary encoding's own count: a small bound
  // shows it as well.
  const std::size_t binaryBound = 4 << 20;
  Common::SmartPtr<ZUVI::IPacketProtocol> binary(
      new BinaryEncoding::PacketProtocol(nullptr, 16384, "UTF-8", binaryBound));
  Common::SmartPtr<ZUVI::IPacketProtocol> json(
      new JsonEncoding::PacketProtocol(nullptr, "UTF-8", jsonBound));
  const auto labelOf = [](const std::wstring& label, int number) {
    kob::ChangeSet set;
    kob::ElementValues e;
    e.elementSpace = L"S";
    e.elementNumbers = {number};
    e.elementLabels = {label};
    set.elements = {e};
    return set;
  };
  const auto valueOf = [](int tuple, const std::vector<int>& ints,
                          const std::vector<double>& doubles,
                          const std::vector<std::wstring>& texts) {
    kob::ChangeSet set;
    kob::IdentifierValues v;
    v.id = kobtest::sampleIdentifier(1);
    v.tuples = {tuple};
    v.intValues = ints;
    v.doubleValues = doubles;
    v.stringValues = texts;
    v.revision = {1};
    set.values = {v};
    return set;
  };
  const struct {
    const char* what;
    kob::ChangeSet one;
  } kinds[] = {
      {"labels of one character", labelOf(L"a", 1)},
      {"labels of 128 control characters", labelOf(std::wstring(128, L'\x01'), 123456)},
      {"empty texts", valueOf(1, {}, {}, {L""})},
      {"texts of 65 535 control characters", valueOf(1, {}, {}, {std::wstring(65535, L'\x01')})},
      {"one-digit numbers", valueOf(1, {0}, {}, {})},
      {"doubles", valueOf(1, {}, {0.5}, {})},
  };
  for (const auto& kind : kinds) {
    for (ZUVI::IPacketProtocol* protocol : {binary.get(), json.get()}) {
      const std::string what = std::string(kind.what) + " in " + protocol->getName();
      const std::size_t bound = protocol == json.get() ? jsonBound : binaryBound;
      const kob::WireBytes measure = measureOf(*protocol);
      const kob::ChangeSet cut =
          filledWith(measure, kind.one, bound / 2 - kob::WireBytes::kMessageFrame);
      const Message m = recordResult(what, VC::PullNextChanges, VC::PullNextChanges_result, cut);
      const zuvitest::Bytes bytes = wire(*protocol, m);
      RecordProperty(what, std::to_string(bytes.size()) + " bytes");
      EXPECT_LE(bytes.size(), bound / 2) << what;
      EXPECT_TRUE(receive(*protocol, bytes, m)) << what;
    }
  }
}

}  // namespace
