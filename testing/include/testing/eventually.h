// Test support: waiting for what other threads or processes bring about,
// by sampling until a condition holds or a time-out passes. Tests use these
// in place of fixed sleeps, so that a quick machine is quick and a slow one
// is still given time.
#ifndef TESTING_EVENTUALLY_H_
#define TESTING_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace kobtest {

// How long a test waits for something that should happen soon; only a
// failing test waits this long.
inline constexpr std::chrono::milliseconds kPatience{10000};
// The same in milliseconds, for waits that take an int.
inline constexpr int kPatienceMs = static_cast<int>(kPatience.count());

// Samples `read()` until `done(sample)` holds or `timeout` has passed, with
// a millisecond between samples; returns the last sample. `read` runs at
// least once, and once more after the time-out, so that a value reached
// just as the time ran out still counts.
template <class Read, class Done>
auto awaitValue(Read read, Done done, std::chrono::milliseconds timeout = kPatience)
    -> decltype(read()) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto sample = read();
  while (!done(sample)) {
    if (std::chrono::steady_clock::now() >= deadline) return read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sample = read();
  }
  return sample;
}

// Polls `condition` until it holds (true) or `timeout` has passed (false).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = kPatience) {
  return awaitValue([&] { return static_cast<bool>(condition()); }, [](bool held) { return held; },
                    timeout);
}

}  // namespace kobtest

#endif  // TESTING_EVENTUALLY_H_
