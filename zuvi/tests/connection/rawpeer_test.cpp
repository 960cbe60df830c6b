// The library against a peer written without it, on a real connection: a
// peer that answers calls with error codes no library sends, and one that
// sends a burst of bad packets among its valid calls.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "handshaketexts.h"
#include "rawpeer.h"
#include "servingcore.h"
#include "testing/logcapture.h"
#include "testing/rawsocket.h"
#include "zuvi/exception.h"

namespace zuviconntest {
namespace {

using zuvitest::errorHeader;
using zuvitest::invokeHeader;
using zuvitest::resultHeader;

// How a call ended: "result", "user <code>", "nullpointer" or "remote
// <message>".
std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
    return "result";
  } catch (const ZUVI::UserException& e) {
    return "user " + std::to_string(e.getErrorCode());
  } catch (const ZUVI::RemoteNullPointerException&) {
    return "nullpointer";
  } catch (const ZUVI::RemoteException& e) {
    return std::string("remote ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other ") + e.what();
  }
}

// The result packet of Calculator::add.
BinaryWire::Writer addResult(int sum) {
  return [sum](ZUVI::IPacketInserter& inserter) {
    inserter.pushFieldNames(zuvicoretest::CalculatorTables::add_result);
    inserter.insertInt(0, sum);
    inserter.popFieldNames();
  };
}

TEST(RawPeer, ErrorRepliesWithCodesNoLibrarySendsFailTheCallAndTheCallerGoesOn) {
  struct Case {
    int code;
    const char* outcome;
  };
  const Case cases[] = {
      {0, "remote from the peer"},        // 0 is never an error, nor a result
      {-4, "remote from the peer"},       // below the codes the library knows
      {INT_MIN, "remote from the peer"},  // the smallest the wire carries
      {-3, "remote from the peer"},       // only ever given locally
      {-2, "remote from the peer"},      {-1, "nullpointer"}, {1, "user 1"},
      {INT_MAX, "user 2147483647"},
  };
  kobtest::RawListener listener;
  std::thread peer([&] {
    kobtest::RawSocket socket = listener.accept(5000);
    if (!socket.isOpen() || !acceptBinaryHandshake(socket, 5000)) return;
    BinaryWire wire;
    ZUVI::DispatchInfoHack call;
    // Each case's call gets its error reply, the call after it a result.
    for (const Case& c : cases) {
      if (!wire.receive(socket, call, 5000)) return;
      socket.send(
          wire.packet(errorHeader(call.invoke.completionHandlerId, c.code, L"from the peer")));
      if (!wire.receive(socket, call, 5000)) return;
      socket.send(wire.packet(resultHeader(call.invoke.completionHandlerId), addResult(42)));
    }
    socket.awaitClose(5000);
  });
  Common::SmartPtr<ZUVI::ICore> client = clientCore(2000);
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      client->uri2object((listener.uri() + "?5").c_str(), nullptr));
  Common::SmartPtr<zuvicoretest::ICalculator> calc(
      zuvicoretest::CalculatorStub::create(remote.get()));
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf([&] { calc->add(1, 2); }), c.outcome) << c.code;
    EXPECT_EQ(calc->add(1, 2), 42) << c.code;
  }
  client->shutdown(false);
  peer.join();
}

// The arguments of Calculator::add.
BinaryWire::Writer addArguments(int a, int b) {
  return [a, b](ZUVI::IPacketInserter& inserter) {
    inserter.pushFieldNames(zuvicoretest::CalculatorTables::add_arguments);
    inserter.insertInt(0, a);
    inserter.insertInt(1, b);
    inserter.popFieldNames();
  };
}

// Packets whose header reads are answered or dropped, and the valid call
// that follows each on the same connection is answered.
TEST(RawPeer, ValidCallsAreAnsweredAmidABurstOfBadPacketsOnTheirConnection) {
  ServingCore server;
  const int calc = server.calculator->getId();
  const int add = zuvicoretest::CalculatorTables::add.methodId;
  BinaryWire wire;
  ZUVI::DispatchInfoHack unknownType;
  unknownType.type = 0x77;
  struct Case {
    const char* what;
    std::string packet;
    int requestId;  // 0: no reply
    int errorCode;
    const wchar_t* message;  // null: not compared
  };
  const Case cases[] = {
      {"unknown type", wire.packet(unknownType), 0, 0, nullptr},
      {"nobody waits for the result", wire.packet(resultHeader(999)), 0, 0, nullptr},
      {"nobody waits for the error", wire.packet(errorHeader(998, -2, L"late")), 0, 0, nullptr},
      {"arguments missing", wire.packet(invokeHeader(calc, add, 555)), 555, -2, nullptr},
      {"method not in the table", wire.packet(invokeHeader(calc, 99, 556)), 556, -1,
       L"method does not exist"},
      {"object 0", wire.packet(invokeHeader(0, add, 557)), 557, -1, L"object no longer exists"},
      {"unknown object", wire.packet(invokeHeader(77, add, 558)), 558, -1,
       L"object no longer exists"},
  };
  kobtest::RawSocket raw = kobtest::RawSocket::connectTo(server.uri);
  ASSERT_TRUE(raw.send(zuvitest::handshakeRequest("binary")));
  ASSERT_EQ(raw.receive(zuvitest::handshakeAccepted("binary").size(), 5000),
            zuvitest::handshakeAccepted("binary"));
  int next = 1000;
  for (int round = 0; round < 10; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const int valid = next++;
      ASSERT_TRUE(
          raw.send(c.packet + wire.packet(invokeHeader(calc, add, valid), addArguments(round, 1))));
      // The pool's threads may answer the two in either order.
      std::map<int, ZUVI::DispatchInfoHack> replies;
      int sum = -1;
      while (replies.count(valid) == 0 || (c.requestId != 0 && replies.count(c.requestId) == 0)) {
        ZUVI::DispatchInfoHack reply;
        ASSERT_TRUE(wire.receive(raw, reply, 5000, [&](ZUVI::IPacketExtractor& extractor) {
          if (reply.type != ZUVI::DispatchType::Result) return;
          extractor.pushFieldNames(zuvicoretest::CalculatorTables::add_result);
          extractor.extractInt(0, sum);
          extractor.popFieldNames();
        }));
        const bool result = reply.type == ZUVI::DispatchType::Result;
        const int id = result ? reply.result.completionHandlerId : reply.error.completionHandlerId;
        replies[id] = reply;
      }
      EXPECT_EQ(replies.size(), c.requestId != 0 ? 2u : 1u);
      EXPECT_EQ(replies[valid].type, ZUVI::DispatchType::Result);
      EXPECT_EQ(sum, round + 1);
      if (c.requestId == 0) continue;
      const ZUVI::DispatchInfoHack& error = replies[c.requestId];
      EXPECT_EQ(error.type, ZUVI::DispatchType::Error);
      EXPECT_EQ(error.error.errorCode, c.errorCode);
      if (c.message != nullptr) {
        EXPECT_EQ(error.error.errorMsg, c.message);
      }
    }
  }
}

// A packet whose header does not read closes its own connection, logged,
// and no other.
TEST(RawPeer, APacketWhoseHeaderDoesNotReadClosesOnlyItsConnection) {
  ServingCore server;
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  Common::SmartPtr<zuvicoretest::ICalculator> good = server.stubFrom(client.get());
  BinaryWire wire;
  struct Case {
    const char* what;
    std::string packet;
  };
  // The header record begins with its type byte; what the type announces
  // is missing.
  const Case cases[] = {
      {"a call header cut after its type",
       wire.bytesOf([](ZUVI::IPacketInserter& i) { i.insertByte(0, ZUVI::DispatchType::Invoke); })},
      {"an error header cut inside its request id",
       wire.bytesOf([](ZUVI::IPacketInserter& i) { i.insertShort(0, ZUVI::DispatchType::Error); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kobtest::LogCapture errors("ZUVI.Core.PacketHandler", log4cxx::Level::getError());
    kobtest::RawSocket raw = kobtest::RawSocket::connectTo(server.uri);
    ASSERT_TRUE(raw.send(zuvitest::handshakeRequest("binary")));
    ASSERT_EQ(raw.receive(zuvitest::handshakeAccepted("binary").size(), 5000),
              zuvitest::handshakeAccepted("binary"));
    ASSERT_TRUE(raw.send(c.packet));
    EXPECT_TRUE(raw.awaitClose(5000));
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_EQ(errors.lines()[0].message.rfind("discarding packet with unreadable header: ", 0), 0u)
        << errors.lines()[0].message;
    EXPECT_EQ(good->add(20, 22), 42);
  }
  client->shutdown(false);
}

}  // namespace
}  // namespace zuviconntest
