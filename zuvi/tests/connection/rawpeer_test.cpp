// The library against a peer written without it, on a real connection: a
// peer that answers calls with error codes no library sends.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "rawpeer.h"
#include "servingcore.h"
#include "zuvi/exception.h"

namespace zuviconntest {
namespace {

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
      {-2, "remote from the peer"},
      {-1, "nullpointer"},
      {1, "user 1"},
      {INT_MAX, "user 2147483647"},
  };
  RawListener listener;
  std::thread peer([&] {
    std::unique_ptr<RawClient> socket = listener.accept(5000);
    if (!socket || !acceptBinaryHandshake(*socket, 5000)) return;
    BinaryWire wire;
    ZUVI::DispatchInfoHack call;
    // Each case's call gets its error reply, the call after it a result.
    for (const Case& c : cases) {
      if (!wire.receive(*socket, call, 5000)) return;
      socket->send(
          wire.packet(errorHeader(call.invoke.completionHandlerId, c.code, L"from the peer")));
      if (!wire.receive(*socket, call, 5000)) return;
      socket->send(wire.packet(resultHeader(call.invoke.completionHandlerId), addResult(42)));
    }
    socket->awaitClose(5000);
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

}  // namespace
}  // namespace zuviconntest
