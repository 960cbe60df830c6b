// Calls between two cores over the bytes of the JSON encoding: results, user
// errors with their codes, served failures (-2), missing objects and method
// names (-1), and malformed packets that the serving side drops while it
// goes on serving.
#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <functional>
#include <string>

#include "calculatorimpl.h"
#include "jsonwire.h"
#include "memorynetwork.h"
#include "testing/logcapture.h"
#include "zuvi/exception.h"
#include "zuvi/remoterequest.h"
#include "zuvicoretest/calculator.h"

namespace {

using jsonenctest::JsonWireConnection;
using zuvicoretest::CalculatorImpl;
using zuvicoretest::CalculatorStub;
using zuvicoretest::ICalculator;

class JsonencCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    client = zuvicoretest::makeCore(zuvicoretest::testConfig(3, 5000).get());
    server = zuvicoretest::makeCore(zuvicoretest::testConfig(3).get());
    auto ends = JsonWireConnection::join(client.get(), server.get());
    clientEnd = ends.first;
    serverEnd = ends.second;
    served = new CalculatorImpl();
    server->activate(served.get(), __FILE__, __LINE__);
    calculator = stubFor(served->getId());
  }

  void TearDown() override {
    clientEnd->close();
    serverEnd->close();
    calculator = nullptr;
    server->shutdown(false);
    client->shutdown(false);
    served = nullptr;
  }

  Common::SmartPtr<ICalculator> stubFor(int id) {
    Common::SmartPtr<ZUVI::IRemoteObject> remote(client->createRemoteObject(clientEnd.get(), id));
    return CalculatorStub::create(remote.get());
  }

  Common::SmartPtr<ZUVI::Core> client;
  Common::SmartPtr<ZUVI::Core> server;
  Common::SmartPtr<JsonWireConnection> clientEnd;
  Common::SmartPtr<JsonWireConnection> serverEnd;
  Common::SmartPtr<CalculatorImpl> served;
  Common::SmartPtr<ICalculator> calculator;
};

// How a call ended: "result", or the exception it raised on the calling side
// with its code (user errors) and message.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
    return "result";
  } catch (const ZUVI::UserException& e) {
    return "user " + std::to_string(e.getErrorCode()) + ": " + e.what();
  } catch (const ZUVI::RemoteNullPointerException& e) {
    return std::string("nullpointer: ") + e.what();
  } catch (const ZUVI::RemoteException& e) {
    return std::string("remote: ") + e.what();
  }
}

// A completion handler that ignores a result; errors throw by default.
struct IgnoreResult : ZUVI::ICompletionHandler {
  void onResult(ZUVI::IPacketExtractor&) override {}
};

TEST_F(JsonencCalls, ResultsAndErrorsTravelAsJson) {
  EXPECT_EQ(calculator->add(2, 3), 5);
  EXPECT_EQ(calculator->echo(-70000), -70000);
  EXPECT_FALSE(calculator->threadName().empty());
  EXPECT_EQ(outcome([&] { calculator->fail(0, 1043); }), "user 1043: user failure");
  EXPECT_EQ(outcome([&] { calculator->fail(1, 7); }), "remote: runtime failure");
  EXPECT_EQ(outcome([&] { calculator->fail(2, 7); }), "remote: unknown exception");
}

TEST_F(JsonencCalls, MissingObjectsAndMethodsAreNullPointerErrors) {
  EXPECT_EQ(outcome([&] { stubFor(77)->add(1, 2); }), "nullpointer: object no longer exists");
  static const ZUVI::MethodInfo missing{4, "noSuchMethod"};
  Common::SmartPtr<ZUVI::IRemoteObject> remote(client->createRemoteObject(clientEnd.get(), served->getId()));
  IgnoreResult handler;
  Common::SmartPtr<ZUVI::IRemoteRequest> request(remote->createRequest(missing, &handler, 0));
  EXPECT_EQ(outcome([&] { request->execute(); }), "nullpointer: method does not exist");
}

// Packets whose JSON does not parse, or whose header has the wrong kinds, are
// dropped with an ERROR line; the serving side and its connection go on.
TEST_F(JsonencCalls, MalformedPacketsAreDroppedAndServingGoesOn) {
  kobtest::LogCapture capture("ZUVI.Core.PacketHandler", log4cxx::Level::getError());
  const std::string bad =
      "{\"payload\":{\"Dispatch\":{\"type\":\"I\"}}}\n"
      "{\"payload\":{\"Dispatch\":[1,2]}}\n"
      "{\"payload\" 1}\n"
      "{\"payload\":{\"Dispatch\":{\"invokeS\":{\"objectId\":{}},\"type\":156}}}\n";
  serverEnd->receiveBytes(std::vector<unsigned char>(bad.begin(), bad.end()));
  EXPECT_EQ(calculator->add(20, 22), 42);  // replies come in order after the drops
  // One packet-handler thread routes in order: all four were dropped first.
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const kobtest::LogLine& line : lines) {
    EXPECT_EQ(line.level, "ERROR");
    EXPECT_EQ(line.message.rfind("discarding packet with unreadable header: ", 0), 0u) << line.message;
  }
}

}  // namespace
