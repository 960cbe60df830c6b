// ZUVI::ReplySpin: whether a caller spins for its reply before it blocks.
//
// Waking a blocked thread costs tens of microseconds on a virtual machine,
// as much as a whole short round trip, and a two-way call pays it once per
// reply. A caller whose replies mostly come within kSpin therefore spins
// for them before it blocks. Each calling thread keeps a score of how its
// recent spins ended: a reply within the spin raises it, a spin that ran
// out lowers it, and below zero (fewer than half the replies came within
// the spin) the thread blocks at once, trying one spin again every
// kProbeEvery calls, which lets it spin again when it pays. So a thread
// whose replies take longer (many callers, large payloads, a slow peer)
// soon stops spinning. At most a quarter of the processors (at least one)
// spin at a time, so spinning callers do not take the processors that
// their replies need.
#ifndef ZUVI_SRC_CORE_REPLYSPIN_H_
#define ZUVI_SRC_CORE_REPLYSPIN_H_

#include <atomic>
#include <chrono>
#include <functional>

namespace ZUVI {

class ReplySpin {
 public:
  static constexpr std::chrono::nanoseconds kSpin = std::chrono::microseconds(100);
  static constexpr unsigned kProbeEvery = 64;

  // Spins while `ready` is false, for at most kSpin, when this thread's
  // score allows; true once `ready` held, false when the caller should
  // block (it may be ready by then all the same). `ready` must be cheap and
  // must not block.
  static bool wait(const std::function<bool()>& ready);

  // The processors that may spin at once, and whether this thread spins
  // now (for tests).
  static int mostSpinning();
  static bool spins();
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_REPLYSPIN_H_
