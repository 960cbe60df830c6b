// The library's own version: four numbers and a description text, written
// by the core into its start-up and shut-down log lines. Obtained through
// ZUVI::ICore::version, which hands out a new ZUVI::Version.
#ifndef ZUVI_VERSION_H_
#define ZUVI_VERSION_H_

#include <string>

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT IVersion : public virtual Common::IRefCnt {
 public:
  // "ZUVI  2.0.2.8 linux x64"; valid as long as the object lives.
  virtual const char* getDescription() = 0;
  virtual bool getFlag() = 0;
  virtual int getMajor() = 0;
  virtual int getMinor() = 0;
  virtual int getMicro() = 0;
  virtual int getExtraNumber() = 0;
  virtual int getLevel() = 0;

 protected:
  ~IVersion() override;
};

// Immutable after construction; no shared state.
class ZUVI_EXPORT Version : public virtual IVersion {
 public:
  Version();

  const char* getDescription() override;
  bool getFlag() override;        // false
  int getMajor() override;        // 2
  int getMinor() override;        // 0
  int getMicro() override;        // 2
  int getExtraNumber() override;  // 0
  int getLevel() override;        // 1
  virtual int getBuild();         // 8

 protected:
  ~Version() override;

 private:
  std::string description;
};

}  // namespace ZUVI

#endif  // ZUVI_VERSION_H_
