// ZUVI::ReplySpin: the per-thread score and the count of spinners.
#include "core/replyspin.h"

#include <algorithm>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ZUVI {

namespace {

using Clock = std::chrono::steady_clock;

// How well spinning has paid on this thread lately: a reply that came
// within the spin adds one and one that did not takes one (within
// kMostScore either way), and a probe that pays brings the score straight
// back to zero.
struct SpinRecord {
  int score = 0;
  unsigned blocked = 0;  // calls that blocked at once since the last probe
};

constexpr int kMostScore = 8;

thread_local SpinRecord recordOfThread;
std::atomic<int> spinning{0};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

int ReplySpin::mostSpinning() {
  static const int most = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
  return most;
}

bool ReplySpin::spins() { return recordOfThread.score >= 0; }

bool ReplySpin::wait(const std::function<bool()>& ready) {
  SpinRecord& record = recordOfThread;
  if (record.score < 0) {
    if (++record.blocked < kProbeEvery) return false;
    record.blocked = 0;  // a probe: one spin, which may bring spinning back
  }
  if (spinning.fetch_add(1, std::memory_order_relaxed) >= mostSpinning()) {
    spinning.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  const Clock::time_point end = Clock::now() + kSpin;
  bool done = false;
  while (!(done = ready()) && Clock::now() < end) relax();
  spinning.fetch_sub(1, std::memory_order_relaxed);
  if (done) {
    record.score = record.score < 0 ? 0 : std::min(kMostScore, record.score + 1);
  } else {
    record.score = std::max(-kMostScore, record.score - 1);
  }
  return done;
}

}  // namespace ZUVI
