// Calls between two cores over the bytes of the JSON encoding: results, user
// errors with their codes, served failures (-2), missing objects and method
// names (-1), and malformed packets that the serving side drops while it
// goes on serving.
#include <gtest/gtest.h>

#include <log4cxx/level.h>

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
using zuvicoretest::CalculatorTables;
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

// Which error callback a call ended in.
class RecordingHandler : public ZUVI::ICompletionHandler {
 public:
  void onResult(ZUVI::IPacketExtractor&) override { outcome = "result"; }
  void onTimeOut(const wchar_t* m) override { set("timeout", m); }
  void onRemoteNullPointer(const wchar_t* m) override { set("nullpointer", m); }
  void onRemoteException(const wchar_t* m) override { set("remote", m); }
  void onUserException(const int& code, const wchar_t* m) override { set("user " + std::to_string(code), m); }
  std::string outcome;
  std::wstring message;

 private:
  void set(const std::string& what, const wchar_t* m) {
    outcome = what;
    message = m;
  }
};

RecordingHandler call(ZUVI::IRemoteObject* remote, const ZUVI::MethodInfo& method, int kind = 0) {
  RecordingHandler handler;
  Common::SmartPtr<ZUVI::IRemoteRequest> request(remote->createRequest(method, &handler, 0));
  ZUVI::IPacketInserter& inserter = request->getInserter();
  inserter.pushFieldNames(CalculatorTables::fail_arguments);
  inserter.insertInt(0, kind);
  inserter.insertInt(1, 7);
  inserter.popFieldNames();
  request->execute();
  return handler;
}

TEST_F(JsonencCalls, ResultsAndErrorsTravelAsJson) {
  EXPECT_EQ(calculator->add(2, 3), 5);
  EXPECT_EQ(calculator->echo(-70000), -70000);
  EXPECT_EQ(calculator->threadName().empty(), false);

  try {
    calculator->fail(0, 1043);
    FAIL() << "no exception";
  } catch (const ZUVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 1043);
    EXPECT_STREQ(e.what(), "user failure");
  }

  Common::SmartPtr<ZUVI::IRemoteObject> remote(client->createRemoteObject(clientEnd.get(), served->getId()));
  struct Case {
    int kind;
    const char* outcome;
    const wchar_t* message;
  };
  const Case cases[] = {
      {0, "user 7", L"user failure"},
      {1, "remote", L"runtime failure"},
      {2, "remote", L"unknown exception"},
  };
  for (const Case& c : cases) {
    RecordingHandler handler = call(remote.get(), CalculatorTables::fail, c.kind);
    EXPECT_EQ(handler.outcome, c.outcome) << c.kind;
    EXPECT_EQ(handler.message, c.message) << c.kind;
  }
}

TEST_F(JsonencCalls, MissingObjectsAndMethodsAreNullPointerErrors) {
  try {
    stubFor(77)->add(1, 2);
    FAIL() << "no exception";
  } catch (const ZUVI::RemoteNullPointerException& e) {
    EXPECT_STREQ(e.what(), "object no longer exists");
  }
  static const ZUVI::MethodInfo missing{4, "noSuchMethod"};
  Common::SmartPtr<ZUVI::IRemoteObject> remote(client->createRemoteObject(clientEnd.get(), served->getId()));
  RecordingHandler handler = call(remote.get(), missing);
  EXPECT_EQ(handler.outcome, "nullpointer");
  EXPECT_EQ(handler.message, L"method does not exist");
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
