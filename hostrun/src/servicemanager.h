// The service manager on Linux: systemd units in one directory.
//
// The unit dir is /etc/systemd/system, or $HOSTRUN_UNIT_DIR when that is set
// and not empty. A service is registered when "<dir>/<name>.service" exists.
// Only with the default dir on a system booted with systemd is systemd told
// of changes (systemctl, started without a shell): "daemon-reload" after a
// unit is created or removed, "enable" after a unit for automatic start is
// created, "disable" before a unit is removed; a failing systemctl (its own
// message on the standard error stream) fails the step with errno EIO, or
// with the error that kept it from starting.
//
// Every operation returns false with errno set when it fails.
#ifndef HOSTRUN_SRC_SERVICEMANAGER_H_
#define HOSTRUN_SRC_SERVICEMANAGER_H_

#include <string>

namespace hostrun {

// The program's own path (/proc/self/exe, any length), quoted for a unit's
// ExecStart (quoteExecPath). Fails with the error of reading it, or EINVAL
// when a unit cannot name it.
bool programPathForUnit(std::string& quotedPath);

// What programPathForUnit does, in the words of a failure report.
constexpr const wchar_t* kReadingProgramPath = L"Reading the program's own path (/proc/self/exe)";

class ServiceManager {
 public:
  enum class Access {
    Connect,    // the unit dir exists
    AllAccess,  // the unit dir exists and can be written
  };

  // Opens the manager: reads the unit dir's setting and checks `access`.
  bool open(Access access);

  // "Opens" the service: true when its unit exists (EINVAL for a name that
  // is no unit name, ENOENT when it is not registered).
  bool openService(const std::wstring& serviceName) const;

  // Creates the unit, never replacing one (EEXIST) and never leaving a
  // partial one: the text is written to a temporary file in the dir and
  // linked into place. Automatic start adds the [Install] section and
  // enables the unit. A failing systemctl removes the unit again.
  bool createService(const std::wstring& serviceName, const std::wstring& displayName,
                     const std::string& quotedPath, bool automaticStart) const;

  // Removes the unit (disabled first).
  bool deleteService(const std::wstring& serviceName) const;

  const std::string& unitDirectory() const { return directory_; }

  // The steps a failure report names, with the dir (read by open) and the
  // unit file they concern.
  enum class Step {
    OpenDirectory,   // "Opening the unit directory <dir>"
    WriteDirectory,  // "Writing to the unit directory <dir>"
    FindUnit,        // "Finding the unit <dir>/<name>.service"
    WriteUnit,       // "Writing the unit <dir>/<name>.service"
    RemoveUnit,      // "Removing the unit <dir>/<name>.service"
  };
  std::wstring describe(Step step, const std::wstring& serviceName = L"") const;

 private:
  std::string unitPath(const std::string& fileName) const;

  std::string directory_;
  bool tellSystemd_ = false;
};

}  // namespace hostrun

#endif  // HOSTRUN_SRC_SERVICEMANAGER_H_
