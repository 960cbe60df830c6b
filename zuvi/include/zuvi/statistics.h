// Run-time figures of a core: ZUVI::IStatistics reads them from the own core
// or from another process, ZUVI::IRemoteStatistics keeps the last snapshot
// of another process's figures. The library produces one figure,
// "idleTime": milliseconds since the core last received a call,
// notification or reply (a 64-bit integer).
#ifndef ZUVI_STATISTICS_H_
#define ZUVI_STATISTICS_H_

#include <map>
#include <string>

#include "common/refcnt.h"
#include "zuvi/basicany.h"
#include "zuvi/export.h"

namespace ZUVI {

class ICore;

class ZUVI_EXPORT IStatistics : public virtual Common::IRefCnt {
 public:
  // The figures whose keys match `filter` (empty or null: all).
  virtual std::map<std::string, AnyW> getValues(const char* filter) = 0;

 protected:
  ~IStatistics() override;
};

class ZUVI_EXPORT IRemoteStatistics : public virtual Common::IRefCnt {
 public:
  // Statistics of the process at `remote` (one of its listen URIs),
  // connecting with `option`; null texts count as empty. Fails with the
  // first call's exception when the remote cannot be reached or serves no
  // "@ZUVI.Statistics". The caller takes the first reference.
  static IRemoteStatistics* getRemoteCoreStatistics(ICore* core, const char* remote,
                                                    const char* option);

  // Fetches a new snapshot and replaces the cache; on failure the cache
  // stays as it was.
  virtual void update(const char* filter) = 0;
  // The cached value of `key`, or the empty value.
  virtual AnyW getValue(const char* key) = 0;

 protected:
  ~IRemoteStatistics() override;
};

}  // namespace ZUVI

// Remote statistics of `remote` when it is neither null nor empty, else the
// figures of `core`'s own statistics (none when `core` is not the library's
// core). The caller takes the first reference. Exported under its plain,
// undecorated name.
extern "C" ZUVI_EXPORT ZUVI::IStatistics* createStatistics(ZUVI::ICore* core, const char* remote,
                                                           const char* option);

#endif  // ZUVI_STATISTICS_H_
