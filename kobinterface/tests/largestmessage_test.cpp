// The largest message the service's own calls need, a change set of
// 262 144 changes with values, fits the default size limits of both
// encodings: it is written, received through a receiver that applies the
// limit, parsed within the bound on its tree, and read back whole.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "binenc/packetprotocol.h"
#include "bytestreams.h"
#include "common/smartptr.h"
#include "jsonenc/packetprotocol.h"
#include "kobinterface/categoryvc.h"
#include "kobinterface/kobrecords.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/packet.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"
#include "zuvi/packetreceiver.h"

namespace {

constexpr int kChanges = 262144;

// One identifier's changes: `dimensions` element numbers per value, and a
// double or a text of 24 letters as the value.
kob::ChangeSet changeSet(int dimensions, bool texts) {
  kob::ChangeSet set;
  set.seqNo = 1;
  set.final = true;
  set.values.resize(1);
  kob::IdentifierValues& values = set.values[0];
  values.id.name = L"Demand";
  values.id.datatype = texts ? L"string" : L"double";
  std::mt19937 random(7);
  for (int i = 0; i < kChanges; ++i) {
    for (int d = 0; d < dimensions; ++d) values.tuples.push_back(1 + random() % 50000);
    if (texts) {
      std::wstring text;
      for (int k = 0; k < 24; ++k) text += static_cast<wchar_t>(L'a' + random() % 26);
      values.stringValues.push_back(text);
    } else {
      values.doubleValues.push_back(std::uniform_real_distribution<double>(0, 1e6)(random));
    }
    values.revision.push_back(1 + random() % 5000);
  }
  return set;
}

// PushNextChanges(id, set) as the encoding puts it on the wire.
zuvitest::Bytes pushCall(ZUVI::IPacketProtocol& protocol, const kob::ChangeSet& set) {
  using Tables = kob::CategoryVCTables;
  ZUVI::IPacket* packet = protocol.createOutPacket(nullptr);
  zuvitest::CollectingWriteStream wire;
  try {
    ZUVI::DispatchInfoHack header;
    header.type =
        packet->usesMethodIds() ? ZUVI::DispatchType::Invoke : ZUVI::DispatchType::InvokeByName;
    header.invoke.objectId = 7;
    header.invoke.methodId = Tables::PushNextChanges.methodId;
    header.invoke.completionHandlerId = 2;
    header.invokeSA.objectId = 7;
    header.invokeSA.methodName = Tables::PushNextChanges.methodName;
    header.invokeSA.completionHandlerId = 2;
    ZUVI::IPacketInserter& arguments = packet->getPacketInserter();
    ZUVI::writeDispatchHeader(arguments, header);
    arguments.pushFieldNames(Tables::PushNextChanges_arguments);
    arguments.insertWString(0, L"8b4f0e2c-change-set");
    arguments.insertRecord(1, set);
    arguments.popFieldNames();
    EXPECT_TRUE(packet->commit(&wire));
  } catch (...) {
    packet->release();
    throw;
  }
  packet->release();
  return wire.bytes;
}

// Receives `bytes` as a connection would and reads the change set back.
kob::ChangeSet receivePush(ZUVI::IPacketProtocol& protocol, const zuvitest::Bytes& bytes) {
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(protocol.createPacketReceiver(nullptr));
  zuvitest::ChunkedReadStream stream(bytes, 0);
  ZUVI::IPacket* packet = nullptr;
  while (!receiver->receiveData(&stream, packet)) {
    if (stream.exhausted()) throw std::runtime_error("the packet did not complete");
  }
  kob::ChangeSet set;
  try {
    ZUVI::DispatchInfoHack header;
    ZUVI::readDispatchHeader(packet->getPacketExtractor(), header);    // as routing does
    ZUVI::IPacketExtractor& arguments = packet->getPacketExtractor();  // as the skeleton does
    arguments.pushFieldNames(kob::CategoryVCTables::PushNextChanges_arguments);
    std::wstring id;
    arguments.extractWString(0, id);
    arguments.extractRecord(1, set);
    arguments.popFieldNames();
  } catch (...) {
    packet->release();
    throw;
  }
  packet->release();
  return set;
}

TEST(LargestMessage, AChangeSetOf262144ChangesFitsTheDefaultLimitsOfBothEncodings) {
  Common::SmartPtr<ZUVI::IConfig> defaults(ZUVI::ICore::standardConfig());
  Common::SmartPtr<ZUVI::IPacketProtocol> binary(new BinaryEncoding::PacketProtocol(
      nullptr, defaults->getBinaryPacketBufferSize(), "UTF-8", defaults->getBinaryMaxPacketSize()));
  Common::SmartPtr<ZUVI::IPacketProtocol> json(
      new JsonEncoding::PacketProtocol(nullptr, "UTF-8", defaults->getJSONMaxPacketSize()));
  struct Shape {
    const char* name;
    int dimensions;
    bool texts;
  };
  const Shape shapes[] = {{"3 dimensions, doubles", 3, false}, {"4 dimensions, texts", 4, true}};
  for (const Shape& shape : shapes) {
    const kob::ChangeSet sent = changeSet(shape.dimensions, shape.texts);
    for (ZUVI::IPacketProtocol* protocol : {binary.get(), json.get()}) {
      const std::string what = std::string(shape.name) + " in " + protocol->getName();
      const zuvitest::Bytes bytes = pushCall(*protocol, sent);
      RecordProperty(what, std::to_string(bytes.size() >> 10) + " KiB");
      const kob::ChangeSet got = receivePush(*protocol, bytes);
      ASSERT_EQ(got.values.size(), 1u) << what;
      EXPECT_EQ(got.values[0].tuples, sent.values[0].tuples) << what;
      // The JSON writers print doubles to 15 significant digits.
      ASSERT_EQ(got.values[0].doubleValues.size(), sent.values[0].doubleValues.size()) << what;
      for (std::size_t i = 0; i < sent.values[0].doubleValues.size(); ++i) {
        ASSERT_NEAR(got.values[0].doubleValues[i], sent.values[0].doubleValues[i], 1e-8) << what;
      }
      EXPECT_EQ(got.values[0].stringValues, sent.values[0].stringValues) << what;
      EXPECT_EQ(got.values[0].revision, sent.values[0].revision) << what;
    }
  }
}

}  // namespace
