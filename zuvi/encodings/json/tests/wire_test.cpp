// The JSON encoding on the wire of a listening core that allows only JSON,
// spoken from a raw loopback socket without the library: the handshake
// picks "json", and calls, their results and their -1 errors travel as the
// exact packet texts. A malformed packet is dropped with an ERROR line and
// closes its own connection; other connections go on being served.
#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <string>

#include "common/smartptr.h"
#include "testing/logcapture.h"
#include "testing/rawsocket.h"
#include "zuvi/config.h"
#include "zuvi/connectionservice.h"
#include "zuvi/core.h"

namespace {

using kobtest::RawSocket;

// The call {"Dispatch": invoke by name (type 156) of `method` on `objectId`
// with request id `id`} and the given argument members.
std::string invoke(int objectId, const std::string& method, int id,
                   const std::string& arguments = "") {
  return "{\"payload\":{\"Dispatch\":{\"invokeS\":{\"completionHandlerId\":" + std::to_string(id) +
         ",\"methodName\":\"" + method + "\",\"objectId\":" + std::to_string(objectId) +
         "},\"type\":156}" + arguments + "}}\n";
}

class JsonencWire : public ::testing::Test {
 protected:
  JsonencWire() {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setBinaryAllowed(false);
    config->setJSONAllowed(true);
    core = ZUVI::ICore::createInstance(nullptr, config);
    ZUVI::IConnectionService* service = core->startListenService("tcp://127.0.0.1:0", nullptr);
    const std::string uri = service->getLocalURI();
    port = std::stoi(uri.substr(uri.rfind(':') + 1));
  }
  ~JsonencWire() override { core->shutdown(false); }

  // A raw peer that has agreed on "json" with the core.
  RawSocket connected() {
    RawSocket peer = RawSocket::connectTo(port);
    EXPECT_TRUE(
        peer.send(R"({"request":{"encoding":["binary","json"],"resource":""},"zuvi":"1.5"})"));
    const std::string result = R"({"result":{"encoding":"json"},"zuvi":"1.5"})";
    EXPECT_EQ(peer.receive(result.size()), result);
    return peer;
  }

  // Sends `packet` and returns the reply of `expected.size()` bytes.
  static std::string call(RawSocket& peer, const std::string& packet, const std::string& expected) {
    EXPECT_TRUE(peer.send(packet));
    return peer.receive(expected.size());
  }

  Common::SmartPtr<ZUVI::ICore> core;
  int port = 0;
};

TEST_F(JsonencWire, CallsAndTheirRepliesAsExactTexts) {
  RawSocket peer = connected();
  struct Case {
    std::string packet;
    std::string reply;
  };
  const Case cases[] = {
      {invoke(-1, "heartbeat", 2),
       "{\"payload\":{\"Dispatch\":{\"result\":{\"completionHandlerId\":2},\"type\":82}}}\n"},
      {invoke(-1, "getVersion", 3),
       "{\"payload\":{\"Dispatch\":{\"result\":{\"completionHandlerId\":3},\"type\":82},"
       "\"returnValue\":\"8d77413993898bdbeb43d1e0dd872278438a1ee9\"}}\n"},
      {invoke(-1, "getObjectId", 4, ",\"objectName\":\"nobody\""),
       "{\"payload\":{\"Dispatch\":{\"result\":{\"completionHandlerId\":4},\"type\":82},"
       "\"returnValue\":0}}\n"},
      {invoke(-1, "noSuchMethod", 5),
       "{\"payload\":{\"Dispatch\":{\"error\":{\"completionHandlerId\":5,\"errorCode\":-1,"
       "\"errorMsg\":\"method does not exist\"},\"type\":69}}}\n"},
      {invoke(77, "heartbeat", 6),
       "{\"payload\":{\"Dispatch\":{\"error\":{\"completionHandlerId\":6,\"errorCode\":-1,"
       "\"errorMsg\":\"object no longer exists\"},\"type\":69}}}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(peer, c.packet, c.reply), c.reply) << c.packet;
}

TEST_F(JsonencWire, AMalformedPacketClosesOnlyItsOwnConnection) {
  const std::string malformed[] = {
      "{\"payload\" 1}\n",                                // not JSON
      "{\"payload\":{\"Dispatch\":{\"type\":[156]}}}\n",  // wrong kind
      "{\"payload\":{\"Dispatch\":" + std::string(3000, '[') + std::string(3000, ']') +
          "}}\n",  // too deep
  };
  RawSocket bystander = connected();
  int id = 2;
  for (const std::string& packet : malformed) {
    kobtest::LogCapture capture("ZUVI.Core.PacketHandler", log4cxx::Level::getError());
    RawSocket peer = connected();
    EXPECT_TRUE(peer.send(packet));
    EXPECT_TRUE(peer.awaitClose(5000)) << packet.substr(0, 40);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << packet.substr(0, 40);
    EXPECT_EQ(lines[0].message.rfind("discarding packet with unreadable header: ", 0), 0u)
        << lines[0].message;

    const std::string reply =
        "{\"payload\":{\"Dispatch\":{\"result\":{\"completionHandlerId\":" + std::to_string(id) +
        "},\"type\":82}}}\n";
    EXPECT_EQ(call(bystander, invoke(-1, "heartbeat", id), reply), reply);
    ++id;
  }
}

}  // namespace
