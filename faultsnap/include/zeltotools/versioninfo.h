// Version questions about the application that crash reporting serves, and
// the constant answers that faultsnap gives for this program.
//
// Only GetVersionTextW is used by crash reporting itself (dump file names and
// the exception dialog's record); the rest is for whoever holds the interface.
// The operations are declared in the order of the interface's table.
#ifndef ZELTOTOOLS_VERSIONINFO_H_
#define ZELTOTOOLS_VERSIONINFO_H_

#include "zeltotools/export.h"

namespace zeltotools {

class ZELTOTOOLS_EXPORT IVersionInfo {
 public:
  virtual ~IVersionInfo();
  virtual const wchar_t* GetVersionTextW() const = 0;
  virtual const char* GetVersionText() const = 0;
  virtual const wchar_t* GetProductNameW() const = 0;
  virtual const wchar_t* GetBuildTextW() const = 0;
  virtual const wchar_t* GetExtraTextW() const = 0;
  virtual int GetMajorVersion() const = 0;
  virtual int GetMinorVersion() const = 0;
  virtual int GetRevisionNumber() const = 0;
  virtual int GetBuildNumber() const = 0;
  virtual bool GetFlag() const = 0;
};

// The answers for KOBService 1.12.0.7. Holds no state, so a constant
// instance is ready before any code of the library runs.
class ZELTOTOOLS_EXPORT SecurityIVersionInfoAdapter : public IVersionInfo {
 public:
  constexpr SecurityIVersionInfoAdapter() = default;
  ~SecurityIVersionInfoAdapter() override;
  const wchar_t* GetVersionTextW() const override;
  const char* GetVersionText() const override;
  const wchar_t* GetProductNameW() const override;
  const wchar_t* GetBuildTextW() const override;
  const wchar_t* GetExtraTextW() const override;
  int GetMajorVersion() const override;
  int GetMinorVersion() const override;
  int GetRevisionNumber() const override;
  int GetBuildNumber() const override;
  bool GetFlag() const override;
};

}  // namespace zeltotools

#endif  // ZELTOTOOLS_VERSIONINFO_H_
