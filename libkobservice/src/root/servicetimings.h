// The waits of the service that tests shorten, and the packet bounds they
// make small: set them before the service starts. They are deliberately
// not configuration keys.
#ifndef LIBKOBSERVICE_SRC_ROOT_SERVICETIMINGS_H_
#define LIBKOBSERVICE_SRC_ROOT_SERVICETIMINGS_H_

#include <chrono>

struct ServiceTimings {
  // From a stop to the end of the process by force (when asked for).
  std::chrono::milliseconds killDelay{60000};
  // Between two checks of the auto-terminate thread.
  std::chrono::milliseconds autoTerminatePeriod{60000};
  // Between two sweeps that end what clients whose connections have closed
  // left behind, and close pooled database connections gone idle.
  std::chrono::milliseconds sweepPeriod{1000};
  // How long a pooled database connection stays open unused.
  std::chrono::milliseconds idleConnectionTime{5000};
  // The core's invocation time-out (milliseconds): how long a call the
  // service makes waits for its answer, and how long a stop waits at most
  // for the commits under way.
  int invocationTimeout = 20000;
  // The core's heartbeat settings (milliseconds).
  int heartbeatInvokeTimeout = 30000;
  int heartbeatPollDelay = 60000;
  // The core's packet bounds (bytes, BinaryMaxPacketSize and
  // JSONMaxPacketSize); 0 keeps the core's defaults.
  int binaryMaxPacketSize = 0;
  int jsonMaxPacketSize = 0;
};

// The process-wide timings.
ServiceTimings& Timings();

#endif  // LIBKOBSERVICE_SRC_ROOT_SERVICETIMINGS_H_
