// The statistics of a core and the objects that read them.
//
// ZUVI::Statistics holds the time of the last received call or reply (set
// by the packet handler) and builds snapshots; ZUVI::StatisticsProvider
// serves them as "StatisticsService" (activated in "Priority", registered
// as "@ZUVI.Statistics"). ZUVI::LocalStatistics reads the own core's
// figures, ZUVI::RemoteStatistics another process's through
// ZUVI::StatisticsPrioSingleton, which makes the stub on demand and remakes
// it once after a lost connection or a time-out. Time stamps are
// 100-nanosecond ticks since 1 January 1970 (UTC).
#ifndef ZUVI_SRC_CORE_STATISTICSIMPL_H_
#define ZUVI_SRC_CORE_STATISTICSIMPL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/smartptr.h"
#include "zuvi/export.h"
#include "zuvi/internals/statisticsservice.h"
#include "zuvi/statistics.h"

namespace ZUVI {

class Core;
class ICore;

// The name under which every core registers its statistics service.
inline constexpr const char* kStatisticsName = "@ZUVI.Statistics";

class ZUVI_EXPORT Statistics : public virtual Common::IRefCnt {
 public:
  using Provider = std::function<void(internals::StatisticsSnapshot&)>;

  Statistics();

  // The current time stamp.
  static std::int64_t now();

  // Fills `snapshot`: its time stamp, "idleTime" for an empty filter or
  // exactly "idleTime", then the providers whose keys begin with `filter`.
  void getSnapshot(std::string filter, internals::StatisticsSnapshot& snapshot) const;
  // Read and written from several threads without a lock.
  void setLastActivity(std::int64_t ticks) { lastActivity.store(ticks, std::memory_order_relaxed); }
  std::int64_t getLastActivity() const { return lastActivity.load(std::memory_order_relaxed); }

 protected:
  ~Statistics() override;

 private:
  std::atomic<std::int64_t> lastActivity;
  std::map<std::string, Provider> providers;  // fixed after construction
};

class ZUVI_EXPORT StatisticsProvider : public virtual internals::StatisticsServiceSkeleton {
 public:
  explicit StatisticsProvider(Statistics* statistics);
  internals::StatisticsSnapshot getSnapshot(const wchar_t* filter) override;

 protected:
  ~StatisticsProvider() override;

 private:
  Common::SmartPtrToConst<Statistics> statistics;
};

class ZUVI_EXPORT LocalStatistics : public IStatistics {
 public:
  explicit LocalStatistics(Core* core);
  std::map<std::string, AnyW> getValues(const char* filter) override;

 protected:
  ~LocalStatistics() override;

 private:
  Common::SmartPtr<Core> core;
};

class ZUVI_EXPORT StatisticsPrioSingleton : public virtual internals::IStatisticsService {
 public:
  StatisticsPrioSingleton(ICore* core, const std::string& remote, const std::string& option);

  // The remote object's id, 0 when the stub cannot be made. The reference
  // is to this thread's own copy of it, valid until the thread's next call
  // of getId; a stub renewed by another thread does not touch it.
  const int& getId() const override;
  void heartbeat() override;
  bool equals(IObject* other) override;
  std::wstring getVersion() override;
  internals::StatisticsSnapshot getSnapshot(const wchar_t* filter) override;

  // The current stub, made anew when there is none or `renew` is set.
  Common::SmartPtr<internals::IStatisticsService> getStub(bool renew) const;

 protected:
  ~StatisticsPrioSingleton() override;

 private:
  // Runs `call` on the stub; once more on a new stub after a lost
  // connection or a time-out.
  template <class Call>
  auto withRetry(Call call);

  Common::SmartPtr<ICore> core;
  std::string remote;
  std::string option;
  mutable std::mutex mutex;
  mutable Common::SmartPtr<internals::IStatisticsService> stub;  // mutex
};

class ZUVI_EXPORT RemoteStatistics : public IRemoteStatistics, public IStatistics {
 public:
  explicit RemoteStatistics(internals::IStatisticsService* service);

  void update(const char* filter) override;
  AnyW getValue(const char* key) override;
  std::map<std::string, AnyW> getValues(const char* filter) override;

 protected:
  ~RemoteStatistics() override;

 private:
  Common::SmartPtr<internals::IStatisticsService> service;
  std::map<std::string, AnyW> values;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_STATISTICSIMPL_H_
