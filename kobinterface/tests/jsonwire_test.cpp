// A JSON peer without the library speaks to the loopback service: calls
// name their methods and carry their arguments under the argument names,
// replies carry "returnValue", errors the encoding's texts, and the
// service's notifications carry exactly their argument members.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "handshaketexts.h"
#include "loopbackservice.h"
#include "samples.h"
#include "testing/rawsocket.h"

namespace kobtest {
namespace {

// The JSON call {"Dispatch": invoke by name of `method` on `objectId` with
// completion handler `id`} with the given argument members.
std::string invoke(int objectId, const std::string& method, int id, const std::string& arguments) {
  return "{\"payload\":{\"Dispatch\":{\"invokeS\":{\"completionHandlerId\":" + std::to_string(id) +
         ",\"methodName\":\"" + method + "\",\"objectId\":" + std::to_string(objectId) +
         "},\"type\":156}" + arguments + "}}\n";
}

// The reply to completion handler `id` carrying `members` after the header.
std::string reply(int id, const std::string& members) {
  return "{\"payload\":{\"Dispatch\":{\"result\":{\"completionHandlerId\":" + std::to_string(id) +
         "},\"type\":82}" + members + "}}\n";
}

// The next packet text (up to its line feed) that `peer` receives.
std::string nextPacket(kobtest::RawSocket& peer) {
  std::string text;
  while (text.empty() || text.back() != '\n') {
    const std::string got = peer.receive(1, 5000);
    if (got.empty()) break;
    text += got;
  }
  return text;
}

// The members of the payload of a packet text made by jsonText.
std::string members(const std::string& packetText) {
  const std::string head = "{\"payload\":";
  return packetText.substr(head.size(), packetText.size() - head.size() - 2);
}

TEST(KobJsonWire, CallsRepliesAndNotificationsAsExactTexts) {
  Service service;
  kobtest::RawSocket peer = kobtest::RawSocket::connectTo(service.uri);
  ASSERT_TRUE(peer.send(zuvitest::handshakeRequest("json")));
  const std::string accepted = zuvitest::handshakeAccepted("json");
  ASSERT_EQ(peer.receive(accepted.size(), 5000), accepted);
  const int db = service.database->getId();

  peer.send(invoke(db, "GetBranchById", 2, R"(,"branch":9)"));
  EXPECT_EQ(
      nextPacket(peer),
      reply(
          2,
          R"(,"returnValue":{"active":false,"authId":0,"ctime":"","head":0,"id":9,)"
          R"("info":{"author":"","comment":""},"name":"branch 9","parentRev":{"branch":0,"rev":0}})"));
  peer.send(invoke(db, "CreateBranch", 3,
                   R"(,"name":"feature","branchPoint":{"branch":1,"rev":40},)"
                   R"("info":{"author":"ann","comment":"c"},"authId":2)"));
  EXPECT_EQ(
      nextPacket(peer),
      reply(
          3,
          R"(,"returnValue":{"active":false,"authId":2,"ctime":"","head":0,"id":0,)"
          R"("info":{"author":"ann","comment":"c"},"name":"feature","parentRev":{"branch":1,"rev":40}})"));
  peer.send(invoke(db, "heartbeat", 4, ""));
  EXPECT_EQ(nextPacket(peer), reply(4, ""));

  // A wrong kind is answered with the encoding's error; the connection serves on.
  peer.send(invoke(db, "CreateCategory", 5, R"(,"categoryName":"Sales","identifiers":"x")"));
  EXPECT_EQ(nextPacket(peer),
            "{\"payload\":{\"Dispatch\":{\"error\":{\"completionHandlerId\":5,\"errorCode\":-2,"
            "\"errorMsg\":\"json object is not an array\"},\"type\":69}}}\n");

  // A text holding a NUL would reach the method cut short, naming another
  // key: refused before it runs.
  peer.send(invoke(db, "GetValue", 7, R"(,"key":"nul\u0000byte")"));
  EXPECT_EQ(nextPacket(peer),
            "{\"payload\":{\"Dispatch\":{\"error\":{\"completionHandlerId\":7,\"errorCode\":-2,"
            "\"errorMsg\":\"text key holds a NUL character\"},\"type\":69}}}\n");
  EXPECT_EQ(std::count(service.database->calls.begin(), service.database->calls.end(), "GetValue"),
            0);

  // The peer's callback object 77 becomes the service's stub; the returned
  // category connection travels as its object id.
  peer.send(invoke(db, "CreateCategory", 6,
                   R"(,"categoryName":"Sales","identifiers":[],"notificationCallback":77)"));
  EXPECT_EQ(nextPacket(peer),
            reply(6, ",\"returnValue\":" + std::to_string(service.category->getId())));
  ASSERT_TRUE(service.database->received);
  EXPECT_EQ(service.database->received->getId(), 77);
  service.database->received->NewRevisionNotification(L"Sales", L"main", sampleRevision());
  EXPECT_EQ(
      nextPacket(peer),
      "{\"payload\":{\"Dispatch\":{\"notifyS\":{\"methodName\":\"NewRevisionNotification\","
      "\"objectId\":77},\"type\":161},\"branch\":\"main\",\"category\":\"Sales\",\"revision\":" +
          members(jsonText(sampleRevision())) + "}}\n");
  service.database->received->CommitResult(L"c-1", kob::CommitResult());
  EXPECT_EQ(
      nextPacket(peer),
      "{\"payload\":{\"Dispatch\":{\"notifyS\":{\"methodName\":\"CommitResult\",\"objectId\":77},"
      "\"type\":161},\"changeSetId\":\"c-1\",\"commitResult\":" +
          members(jsonText(kob::CommitResult())) + "}}\n");
}

}  // namespace
}  // namespace kobtest
