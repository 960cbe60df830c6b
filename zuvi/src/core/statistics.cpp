// Statistics of a core: snapshots, the served statistics service, and the
// local and remote readers.
#include "core/statisticsimpl.h"

#include <log4cxx/logger.h>

#include <exception>

#include "common/time.h"
#include "core/coreimpl.h"
#include "values/localetext.h"
#include "zuvi/exception.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"

namespace ZUVI {

namespace {

// A null C string becomes the empty string, which as a filter selects every entry and as a key
// matches only an empty key.
std::string text(const char* value) { return value != nullptr ? value : ""; }

// Sets the entries of `values` from the snapshot's items; items whose key
// cannot be converted are skipped, later items replace earlier ones.
void fillValues(const internals::StatisticsSnapshot& snapshot,
                std::map<std::string, AnyW>& values) {
  for (const internals::SnapShotKeyValue& item : snapshot.data) {
    std::string key;
    if (wideToNarrow(item.key.c_str(), key)) values[key] = item.value;
  }
}

}  // namespace

IStatistics::~IStatistics() = default;
IRemoteStatistics::~IRemoteStatistics() = default;

// --- Statistics ---

Statistics::Statistics() : lastActivity(0) {}

Statistics::~Statistics() = default;

// Microseconds times 10 gives 100-nanosecond ticks: 1.5 s after the epoch is 1,500,000 µs, stored
// as 15,000,000.
std::int64_t Statistics::now() { return Common::Time::WallClockNow().Microseconds() * 10; }

void Statistics::getSnapshot(std::string filter, internals::StatisticsSnapshot& snapshot) const {
  const std::int64_t stamp = now();
  snapshot.data.clear();
  snapshot.dateTime = stamp;
  // Only an empty filter or the exact name adds "idleTime"; a prefix such as "idle" does not.
  if (filter.empty() || filter == "idleTime") {
    internals::SnapShotKeyValue item;
    item.key = L"idleTime";
    // Ticks divided by 10,000 give milliseconds, and the cast truncates: an idle gap of 25,000,001
    // ticks reports 2500.
    const double idle = static_cast<double>(stamp - getLastActivity()) / 10000.0;
    item.value = static_cast<std::int64_t>(idle);
    snapshot.data.push_back(std::move(item));
  }
  // Keys that begin with `filter` sort together starting at lower_bound, so the loop stops at the
  // first key without the prefix. With an empty filter, lower_bound is begin() and every key
  // matches, so every provider runs.
  for (auto it = providers.lower_bound(filter);
       it != providers.end() && it->first.compare(0, filter.size(), filter) == 0; ++it) {
    it->second(snapshot);
  }
}

// --- StatisticsProvider ---

StatisticsProvider::StatisticsProvider(Statistics* figures) : statistics(figures) {}

StatisticsProvider::~StatisticsProvider() = default;

internals::StatisticsSnapshot StatisticsProvider::getSnapshot(const wchar_t* filter) {
  internals::StatisticsSnapshot snapshot;
  std::string narrow;
  // An unconvertible filter becomes empty and yields the full snapshot instead of failing.
  if (!wideToNarrow(filter, narrow)) narrow.clear();
  statistics->getSnapshot(narrow, snapshot);
  return snapshot;
}

// --- LocalStatistics ---

LocalStatistics::LocalStatistics(Core* owner) : core(owner) {}

LocalStatistics::~LocalStatistics() = default;

std::map<std::string, AnyW> LocalStatistics::getValues(const char* filter) {
  std::map<std::string, AnyW> values;
  // dynamic_cast in createStatistics yields null for a core that is not a Core; such an object
  // always returns an empty map.
  if (!core) return values;
  Statistics* statistics = core->getStatistics();
  internals::StatisticsSnapshot snapshot;
  statistics->getSnapshot(text(filter), snapshot);
  fillValues(snapshot, values);
  return values;
}

// --- StatisticsPrioSingleton ---

StatisticsPrioSingleton::StatisticsPrioSingleton(ICore* owner, const std::string& address,
                                                 const std::string& connectOption)
    : core(owner), remote(address), option(connectOption) {}

StatisticsPrioSingleton::~StatisticsPrioSingleton() = default;

Common::SmartPtr<internals::IStatisticsService> StatisticsPrioSingleton::getStub(bool renew) const {
  std::lock_guard<std::mutex> guard(mutex);
  // The mutex is held for the whole lookup, so concurrent callers wait and then reuse the one stub
  // made.
  if (stub && !renew) return stub;
  // The old stub is dropped first, so a failed lookup leaves none and the next call tries again.
  stub = nullptr;
  Common::SmartPtr<IObjectRegister> registry(
      core->getRemoteObjectRegister(remote.c_str(), option.c_str()));
  Common::SmartPtr<IRemoteObject> found(registry->lookupRemoteObject(kStatisticsName));
  if (!found) {
    // A missing remote object throws InvalidUseException, which withRetry does not retry.
    throw InvalidUseException(
        ("unable to retrieve '" + std::string(kStatisticsName) + "' at remote '" + remote + "'")
            .c_str(),
        true);
  }
  stub = new StatisticsPrioStub(found.get());
  return stub;
}

template <class Call>
auto StatisticsPrioSingleton::withRetry(Call call) {
  try {
    // The first attempt uses the cached stub. Only a lost connection or a time-out leads to a
    // second attempt on a renewed stub. Any other exception, and any failure of the second
    // attempt, leaves the function.
    return call(getStub(false));
  } catch (const ConnectionLostException&) {
  } catch (const TimeOutException&) {
  }
  return call(getStub(true));
}

const int& StatisticsPrioSingleton::getId() const {
  // The stub is renewed by whichever thread meets a lost connection, which
  // frees the old one: the id is copied while this call holds the stub and
  // handed out as this thread's copy, valid until its next getId.
  thread_local int id = 0;
  try {
    id = getStub(false)->getId();
  } catch (const std::exception&) {
    id = 0;
  }
  return id;
}

void StatisticsPrioSingleton::heartbeat() {
  withRetry([](Common::SmartPtr<internals::IStatisticsService> s) {
    s->heartbeat();
    // A value is returned because withRetry deduces its return type from the call's result.
    return 0;
  });
}

bool StatisticsPrioSingleton::equals(IObject* other) {
  try {
    // Any failure, including failing to make the stub, counts as unequal.
    return getStub(false)->equals(other);
  } catch (const std::exception&) {
    return false;
  }
}

std::wstring StatisticsPrioSingleton::getVersion() {
  return withRetry(
      [](Common::SmartPtr<internals::IStatisticsService> s) { return s->getVersion(); });
}

internals::StatisticsSnapshot StatisticsPrioSingleton::getSnapshot(const wchar_t* filter) {
  return withRetry([filter](Common::SmartPtr<internals::IStatisticsService> s) {
    return s->getSnapshot(filter);
  });
}

// --- RemoteStatistics ---

RemoteStatistics::RemoteStatistics(internals::IStatisticsService* source) : service(source) {}

RemoteStatistics::~RemoteStatistics() = default;

void RemoteStatistics::update(const char* filter) {
  std::wstring wide;
  if (!narrowToWide(filter, wide)) wide.clear();
  internals::StatisticsSnapshot snapshot = service->getSnapshot(wide.c_str());
  // The old values are cleared only after the remote snapshot arrives, so a failed update keeps
  // the previous ones.
  values.clear();
  fillValues(snapshot, values);
}

AnyW RemoteStatistics::getValue(const char* key) {
  // getValue makes no remote call: it reads what the last update or getValues stored, and an
  // unknown key gives an empty AnyW.
  auto found = values.find(text(key));
  return found != values.end() ? found->second : AnyW();
}

std::map<std::string, AnyW> RemoteStatistics::getValues(const char* filter) {
  update(filter);
  return values;
}

IRemoteStatistics* IRemoteStatistics::getRemoteCoreStatistics(ICore* core, const char* remote,
                                                              const char* option) {
  Common::SmartPtr<StatisticsPrioSingleton> singleton(
      new StatisticsPrioSingleton(core, text(remote), text(option)));
  // The heartbeat makes an unreachable remote throw here, before any RemoteStatistics exists; the
  // singleton's smart pointer then releases it.
  singleton->heartbeat();
  return new RemoteStatistics(singleton.get());
}

}  // namespace ZUVI

extern "C" ZUVI::IStatistics* createStatistics(ZUVI::ICore* core, const char* remote,
                                               const char* option) {
  // A non-empty remote address selects the remote reader; a null or empty one selects the local
  // core's figures.
  if (remote != nullptr && remote[0] != '\0') {
    // A new object without references: the caller takes the first.
    return dynamic_cast<ZUVI::RemoteStatistics*>(
        ZUVI::IRemoteStatistics::getRemoteCoreStatistics(core, remote, option));
  }
  return new ZUVI::LocalStatistics(dynamic_cast<ZUVI::Core*>(core));
}
