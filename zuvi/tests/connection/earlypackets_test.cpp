// Peers that send more than the handshake message before the answer came:
// a line feed after the request, or the first packet in the same segment.
// The request is answered and the packet served, in both encodings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handshaketexts.h"
#include "servingcore.h"
#include "testing/rawsocket.h"
#include "wirepackets.h"

namespace zuviconntest {
namespace {

class EarlyPackets : public ::testing::TestWithParam<std::string> {};

TEST_P(EarlyPackets, WhatFollowsTheRequestIsAnsweredAndServed) {
  const std::string encoding = GetParam();
  ServingCore server;
  struct Case {
    std::string name;
    std::string after;     // in the same segment as the request
    std::string later;     // once the answer has come
    std::vector<int> ids;  // the request ids answered (in any order: several threads serve)
  };
  const Case cases[] = {
      {"a line feed", "\n", heartbeatCall(encoding, 2), {2}},
      {"a line feed and the first packet", "\r\n" + heartbeatCall(encoding, 3), "", {3}},
      {"the first packet", heartbeatCall(encoding, 4), heartbeatCall(encoding, 5), {4, 5}},
      {"two packets", heartbeatCall(encoding, 6) + heartbeatCall(encoding, 7), "", {6, 7}},
  };
  for (const Case& c : cases) {
    kobtest::RawSocket raw = kobtest::RawSocket::connectTo(server.uri);
    const std::string accepted = zuvitest::handshakeAccepted(encoding);
    ASSERT_TRUE(raw.send(zuvitest::handshakeRequest(encoding) + c.after));
    ASSERT_EQ(raw.receive(accepted.size(), 5000), accepted) << c.name;
    ASSERT_TRUE(raw.send(c.later));
    std::string replies;
    std::vector<int> ids;
    for (int round = 0; round < 100 && ids.size() < c.ids.size(); ++round) {
      replies += raw.receive(4096, 50);
      ids.clear();
      for (const auto& header : readPackets(encoding, replies)) {
        EXPECT_EQ(header.type, ZUVI::DispatchType::Result) << c.name;
        ids.push_back(header.result.completionHandlerId);
      }
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, EarlyPackets, ::testing::Values("binary", "json"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zuviconntest
