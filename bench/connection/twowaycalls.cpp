// Measured two-way calls to a peer process (see twowaycalls.h).
#include "twowaycalls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "common/smartptr.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/internals/objectstore.h"
#include "zuvi/remoteobject.h"
#include "zuviconntest/payload.h"

namespace bench {

using Clock = std::chrono::steady_clock;

Figures measure(int callers, double seconds,
                const std::function<std::function<void()>(int)>& make) {
  std::vector<std::function<void()>> trips;
  for (int c = 0; c < callers; ++c) trips.push_back(make(c));
  std::vector<std::vector<float>> latencies(callers);
  // The latch counts every caller thread plus this one, so arrive_and_wait returns only once all
  // threads have finished their warm-up.
  std::latch warm(callers + 1);
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      const Clock::time_point warmUntil = Clock::now() + std::chrono::milliseconds(250);
      // At 10 ms per trip, the quarter second ends the warm-up near the 25th trip.
      for (int i = 0; i < 50 && (i == 0 || Clock::now() < warmUntil); ++i) trips[c]();
      std::vector<float>& mine = latencies[c];
      // Reserving about a million samples up front keeps vector growth out of the timed loop until
      // that many trips.
      mine.reserve(1 << 20);
      warm.count_down();
      // Every thread blocks here until go turns true, so all callers start together, just as the
      // clock does.
      go.wait(false);
      // Each thread finishes the trip in progress after stop, so a run lasts a little over
      // `seconds`; elapsed is taken after the joins to cover those trips.
      while (!stop.load(std::memory_order_relaxed)) {
        const Clock::time_point before = Clock::now();
        trips[c]();
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - before).count());
      }
    });
  }
  warm.arrive_and_wait();
  const Clock::time_point start = Clock::now();
  go = true;
  go.notify_all();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  // With no timed trip, every figure stays zero and no sample is indexed.
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.perSecond = static_cast<double>(all.size()) / elapsed;
  f.medianMicros = all[all.size() / 2];
  // The index is clipped to the last sample: 1000 samples give index 990, and 50 give 49.
  f.p99Micros = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

Figures median(std::vector<Figures> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const Figures& a, const Figures& b) { return a.perSecond < b.perSecond; });
  return rounds[rounds.size() / 2];
}

int payloadObjectId(const std::string& peerURI) {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      core->uri2object((peerURI + "?-1").c_str(), nullptr));
  Common::SmartPtr<internals::IObjectStore> store(internals::ObjectStoreStub::create(remote.get()));
  const int id = store->getObjectId(L"Payload");
  // The temporary core is shut down once the id is read; later cores connect to the object by that
  // id.
  core->shutdown(false);
  return id;
}

Figures echoCalls(const std::string& peerURI, int payloadId, std::size_t size, int callers,
                  double seconds, const std::string& encoding) {
  std::vector<Common::SmartPtr<ZUVI::ICore>> cores;
  Figures f = measure(callers, seconds, [&](int) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    // Exactly one encoding is allowed per core, so every call uses the one asked for; any other
    // string allows neither.
    config->setBinaryAllowed(encoding == "binary");
    config->setJSONAllowed(encoding == "json");
    Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
    // cores keeps every client core alive until measure returns, so their connections stay open
    // through the run; they are shut down only afterwards.
    cores.push_back(core);
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((peerURI + "?" + std::to_string(payloadId)).c_str(), nullptr));
    Common::SmartPtr<zuviconntest::IPayload> payload(
        zuviconntest::PayloadStub::create(remote.get()));
    auto data = std::make_shared<std::vector<std::uint8_t>>(size, 0x5a);
    return [payload, data] {
      // A reply of the wrong length aborts the whole process, so a broken echo is never counted as
      // a call.
      if (payload->echo(*data).size() != data->size()) std::abort();
    };
  });
  for (auto& core : cores) core->shutdown(false);
  return f;
}

}  // namespace bench
