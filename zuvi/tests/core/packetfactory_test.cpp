// ZUVI::PacketFactory: request ids, the headers of the packets it makes and
// the map of waiting calls.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <utility>
#include <vector>

#include "core/packetfactory.h"
#include "core/remoteinvocation.h"
#include "memorynetwork.h"
#include "zuvi/dispatchinfo.h"

namespace zuvicoretest {
namespace {

// A connection that keeps what is sent over it.
class CapturingConnection : public ZUVI::PacketConnection {
 public:
  // The packet is moved in and kept as a MemoryPacket, so packets the factory sends itself, such
  // as error packets, can be decoded afterwards.
  void send(ZUVI::PacketPtr packet) override { sent.push_back(asMemoryPacket(std::move(packet))); }
  Common::SmartPtr<ZUVI::PacketFactory> getPacketFactory() override { return nullptr; }
  const char* getLocalURI() override { return "mem://local"; }
  const char* getRemoteURI() override { return "mem://remote"; }
  const char* getDescription() override { return "{capturing}"; }
  ZUVI::ICore* getCore() override { return nullptr; }
  bool isOpen() override { return true; }
  std::vector<MemoryPacketPtr> sent;
};

// Reads back the entries recorded in an outgoing packet and decodes the dispatch header from them.
ZUVI::DispatchInfoHack headerOf(const MemoryPacketPtr& packet) {
  zuvitest::RecordingExtractor extractor(packet->recording());
  ZUVI::DispatchInfoHack header;
  ZUVI::readDispatchHeader(extractor, header);
  return header;
}

// Method 5 is named "compute", so a header can be checked in its id form and in its name form.
const ZUVI::MethodInfo method{5, "compute"};

class CorePacketFactory : public ::testing::Test {
 protected:
  // methodIds chooses whether MemoryProtocol writes method ids or names; the factory has no core
  // and sends over the capturing connection.
  Common::SmartPtr<ZUVI::PacketFactory> makeFactory(bool methodIds) {
    Common::SmartPtr<ZUVI::IPacketProtocol> protocol(new MemoryProtocol(methodIds));
    return new ZUVI::PacketFactory(nullptr, connection.get(), protocol.get());
  }
  // With a completion handler the request is an invocation that takes a request id and stays
  // pending; without one it is a notification. bypass chooses the Bypass header types. The object
  // id is always 9.
  ZUVI::DispatchInfoHack request(ZUVI::PacketFactory* factory, bool invoke, bool bypass) {
    Common::SmartPtr<ZUVI::RemoteInvocationCompletionHandler> handler(
        new ZUVI::RemoteInvocationCompletionHandler());
    return headerOf(asMemoryPacket(
        factory->createRequestPacket(9, method, invoke ? handler.get() : nullptr, bypass)));
  }

  Common::SmartPtr<CapturingConnection> connection{new CapturingConnection()};
};

// Request ids start at 2 and notifications take none: invoke, notify, invoke gives ids 2 and 3,
// with two calls pending.
TEST_F(CorePacketFactory, InvocationsTakeIdsFromTwoAndNotificationsNone) {
  Common::SmartPtr<ZUVI::PacketFactory> factory = makeFactory(true);
  ZUVI::DispatchInfoHack first = request(factory.get(), true, false);
  EXPECT_EQ(first.type, ZUVI::DispatchType::Invoke);
  EXPECT_EQ(first.invoke.objectId, 9);
  EXPECT_EQ(first.invoke.methodId, 5);
  EXPECT_EQ(first.invoke.completionHandlerId, 2);
  ZUVI::DispatchInfoHack notify = request(factory.get(), false, false);
  EXPECT_EQ(notify.type, ZUVI::DispatchType::Notify);
  EXPECT_EQ(notify.notify.methodId, 5);
  EXPECT_EQ(request(factory.get(), true, false).invoke.completionHandlerId, 3);
  EXPECT_EQ(factory->pendingCount(), 2u);
}

TEST_F(CorePacketFactory, HeaderTypesByMethodNameAndBypass) {
  Common::SmartPtr<ZUVI::PacketFactory> byId = makeFactory(true);
  Common::SmartPtr<ZUVI::PacketFactory> byName = makeFactory(false);
  EXPECT_EQ(request(byId.get(), true, true).type, ZUVI::DispatchType::BypassInvoke);
  EXPECT_EQ(request(byId.get(), false, true).type, ZUVI::DispatchType::BypassNotify);
  ZUVI::DispatchInfoHack invoke = request(byName.get(), true, false);
  EXPECT_EQ(invoke.type, ZUVI::DispatchType::InvokeByName);
  EXPECT_EQ(invoke.invokeSA.methodName, "compute");
  EXPECT_EQ(invoke.invokeSA.completionHandlerId, 2);
  EXPECT_EQ(request(byName.get(), true, true).type, ZUVI::DispatchType::BypassInvokeByName);
  // A notification by name carries the object id and the method name, but no completion handler
  // id.
  ZUVI::DispatchInfoHack notify = request(byName.get(), false, true);
  EXPECT_EQ(notify.type, 0xC1);
  EXPECT_EQ(notify.notifySA.objectId, 9);
  EXPECT_EQ(notify.notifySA.methodName, "compute");
}

// takeRequestId advances the counter and skips ids that are keys in the map, wrapping past INT_MAX
// to 2. From INT_MAX, 2 and 3 are in use, so the result is 4; from 6, 7 is in use, so it is 8;
// from INT_MAX - 1, INT_MAX itself is free.
TEST(CorePacketFactoryIds, WrapBackToTwoAndSkipIdsInUse) {
  const std::map<int, int> inUse{{2, 0}, {3, 0}, {7, 0}};
  int counter = INT_MAX;
  EXPECT_EQ(ZUVI::PacketFactory::takeRequestId(counter, inUse), 4);
  counter = 6;
  EXPECT_EQ(ZUVI::PacketFactory::takeRequestId(counter, inUse), 8);
  counter = INT_MAX - 1;
  EXPECT_EQ(ZUVI::PacketFactory::takeRequestId(counter, inUse), INT_MAX);
}

// Retrieving a handler removes it from the pending map, so a second retrieval of the same id fails
// and nothing stays pending.
TEST_F(CorePacketFactory, AHandlerIsRetrievedOnce) {
  Common::SmartPtr<ZUVI::PacketFactory> factory = makeFactory(true);
  const int id = request(factory.get(), true, false).invoke.completionHandlerId;
  EXPECT_TRUE(factory->retrieveCompletionHandler(id));
  EXPECT_FALSE(factory->retrieveCompletionHandler(id));
  EXPECT_EQ(factory->pendingCount(), 0u);
}

// createResponsePacket returns the packet to the caller, while sendErrorPacket sends it over the
// connection, where CapturingConnection keeps it. A null message arrives as an empty string.
TEST_F(CorePacketFactory, ResponseAndErrorPackets) {
  Common::SmartPtr<ZUVI::PacketFactory> factory = makeFactory(true);
  ZUVI::DispatchInfoHack result = headerOf(asMemoryPacket(factory->createResponsePacket(12)));
  EXPECT_EQ(result.type, ZUVI::DispatchType::Result);
  EXPECT_EQ(result.result.completionHandlerId, 12);

  factory->sendErrorPacket(13, -2, nullptr);
  factory->sendErrorPacket(14, 1043, L"refused");
  ASSERT_EQ(connection->sent.size(), 2u);
  ZUVI::DispatchInfoHack empty = headerOf(connection->sent[0]);
  ZUVI::DispatchInfoHack user = headerOf(connection->sent[1]);
  connection->sent.clear();
  EXPECT_EQ(empty.type, ZUVI::DispatchType::Error);
  EXPECT_EQ(empty.error.completionHandlerId, 13);
  EXPECT_EQ(empty.error.errorCode, -2);
  EXPECT_EQ(empty.error.errorMsg, L"");
  EXPECT_EQ(user.error.errorCode, 1043);
  EXPECT_EQ(user.error.errorMsg, L"refused");
}

}  // namespace
}  // namespace zuvicoretest
