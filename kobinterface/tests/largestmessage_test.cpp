// The largest messages the service's own calls produce and accept fit the
// default limits of both encodings: the answers of its read methods (10 000
// branches, 10 000 revisions, categories and profiles by the thousand, a
// full portion of a pull, the values of a tuple), and the arguments it
// takes (a change set of 262 144 changes, a thousand identifiers). Each is
// written, received through a receiver that applies the limit, read as
// routing reads it (its header) and then whole, and compared with what was
// sent. In JSON, the tree each one parses into stays well under the
// bound on trees: the figures are recorded per message.
#include <gtest/gtest.h>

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

}  // namespace
