// The socket settings record: its defaults.
#include <gtest/gtest.h>

#include "ferrox-dev/socketoptions.h"

namespace {

TEST(SocketOptions, Defaults) {
  net::SocketOptions options;
  EXPECT_TRUE(options.linger);
  EXPECT_TRUE(options.keepAlive);
  EXPECT_EQ(options.sendBufferSize, 262144);
  EXPECT_EQ(options.receiveBufferSize, 262144);
  EXPECT_TRUE(options.tcpNoDelay);
  EXPECT_TRUE(options.reuseAddress);
  EXPECT_FALSE(options.ipv6Only);
  EXPECT_EQ(options.backlog, 0);  // the system's maximum
}

}  // namespace
