// The service manager on Linux: systemd units in one directory (see
// servicemanager.h).
#include "servicemanager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "text.h"
#include "unitfile.h"

// posix_spawn is given environ, so systemctl inherits this process's environment.
extern char** environ;

namespace hostrun {
namespace {

// The directory used when HOSTRUN_UNIT_DIR is unset or empty, and the only one for which systemd
// is told of changes.
constexpr const char* kDefaultUnitDirectory = "/etc/systemd/system";
// Debian's systemctl, present under this name with and without merged /usr.
constexpr const char* kSystemctl = "/bin/systemctl";

// Runs systemctl with the arguments, without a shell, and waits for it.
// True when it exited with 0.
bool systemctl(std::vector<const char*> arguments) {
  // argv[0] is "systemctl" and the list ends with null, as posix_spawn requires. posix_spawn does
  // not write through these pointers, so the const_casts only fit its signature.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("systemctl"));
  for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, kSystemctl, nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno, so it is copied into errno for
  // the caller's report.
  if (spawned != 0) {
    errno = spawned;
    return false;
  }
  int status = 0;
  // waitpid is retried after EINTR so the child is always reaped before its status is read.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A nonzero exit code or a death by signal both fail the step with EIO.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  errno = EIO;
  return false;
}

// Writes all of text to fd.
bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    // write may store only part of the text, so the loop moves on by n bytes until every byte is
    // out. EINTR retries the same write.
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Removes path, keeping errno as it was.
void removeQuietly(const std::string& path) {
  // Used on cleanup paths after a failure, so errno still names the step that failed.
  const int saved = errno;
  unlink(path.c_str());
  errno = saved;
}

}  // namespace

bool programPathForUnit(std::string& quotedPath) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return false;
    // readlink neither ends the text with a null nor says when it cut it, so only n < size proves
    // the path is whole. For a 300-byte path the first read returns 256, the buffer grows to 512,
    // and the second read returns 300.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return quoteExecPath(std::string(buffer.data(), static_cast<std::size_t>(n)), quotedPath);
    }
    buffer.resize(buffer.size() * 2);  // possibly cut: read again with more room
  }
}

bool ServiceManager::open(Access access) {
  const char* setting = std::getenv("HOSTRUN_UNIT_DIR");
  const bool defaultDirectory = setting == nullptr || *setting == '\0';
  directory_ = defaultDirectory ? kDefaultUnitDirectory : setting;
  // sd_booted returns a positive value only on a system booted with systemd; 0 or a negative error
  // leave systemd untold.
  tellSystemd_ = defaultDirectory && sd_booted() > 0;
  struct stat info {};
  // A missing directory fails with stat's errno, for example ENOENT.
  if (stat(directory_.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // AT_EACCESS checks with the effective IDs; both write and search permission are needed to
  // create, link and unlink files in the directory.
  if (access == Access::AllAccess &&
      faccessat(AT_FDCWD, directory_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return false;
  }
  return true;
}

std::wstring ServiceManager::describe(Step step, const std::wstring& serviceName) const {
  const std::wstring directory = widen(directory_);
  const std::wstring unit = directory + L"/" + serviceName + L".service";
  switch (step) {
    case Step::OpenDirectory: return L"Opening the unit directory " + directory;
    case Step::WriteDirectory: return L"Writing to the unit directory " + directory;
    case Step::FindUnit: return L"Finding the unit " + unit;
    case Step::WriteUnit: return L"Writing the unit " + unit;
    case Step::RemoveUnit: return L"Removing the unit " + unit;
  }
  // Reached only for a Step value outside the listed enumerators; the report then names just the
  // directory.
  return directory;
}

std::string ServiceManager::unitPath(const std::string& fileName) const {
  return directory_ + "/" + fileName;
}

// A name that unitFileName rejects fails here, before the file system is touched.
bool ServiceManager::openService(const std::wstring& serviceName) const {
  std::string fileName;
  if (!unitFileName(serviceName, fileName)) return false;
  struct stat info {};
  // A unit that is a symbolic link counts, also when it dangles.
  return lstat(unitPath(fileName).c_str(), &info) == 0;
}

bool ServiceManager::createService(const std::wstring& serviceName, const std::wstring& displayName,
                                   const std::string& quotedPath, bool automaticStart) const {
  std::string fileName, text;
  if (!unitFileName(serviceName, fileName)) return false;
  if (!unitText(serviceName, displayName, quotedPath, automaticStart, text)) return false;

  // Hidden and without the ".service" suffix, so systemd never reads it.
  std::string temporary = unitPath("." + fileName + ".XXXXXX");
  // mkostemp replaces XXXXXX with a unique suffix and creates the file. O_CLOEXEC keeps the
  // descriptor out of a systemctl child.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // fsync runs before link, so the unit holds its whole text before it appears under its final
  // name.
  bool written = writeAll(fd, text) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // A failing close also counts as a failed write.
  if (close(fd) != 0) written = false;
  // link never replaces an existing unit: EEXIST.
  const bool linked = written && link(temporary.c_str(), unitPath(fileName).c_str()) == 0;
  // The temporary name is removed on every path. On success the unit keeps the data through its
  // own hard link, and errno from a failed step is kept.
  removeQuietly(temporary);
  if (!linked) return false;

  if (tellSystemd_) {
    // daemon-reload comes first so systemd knows the new unit before enable refers to it; a unit
    // for manual start is not enabled.
    const bool told = systemctl({"daemon-reload"}) &&
                      (!automaticStart || systemctl({"enable", fileName.c_str()}));
    if (!told) {
      // The unit is removed again so a failed systemctl leaves nothing registered; errno still
      // holds systemctl's error.
      removeQuietly(unitPath(fileName));
      return false;
    }
  }
  return true;
}

bool ServiceManager::deleteService(const std::wstring& serviceName) const {
  std::string fileName;
  if (!unitFileName(serviceName, fileName)) return false;
  // disable comes before unlink; when it fails, the unit stays in place.
  if (tellSystemd_ && !systemctl({"disable", fileName.c_str()})) return false;
  if (unlink(unitPath(fileName).c_str()) != 0) return false;
  // The unit is already gone here, yet a failing daemon-reload still makes the call return false.
  return !tellSystemd_ || systemctl({"daemon-reload"});
}

}  // namespace hostrun
