// An environment for a child process: variables by name, edited and turned
// into the "NAME=value" strings that execve takes, the null-terminated
// arrays built from them, and the detached start of a child with both.
//
// prepend and append treat the value as a ':'-separated list (as PATH):
// the new part is joined to a non-empty existing value with ':'; for a
// variable that is missing or empty the new part becomes the value, so no
// empty list element (which would mean the current directory) is made.
// Names must be non-empty and free of '=' and NUL; values free of NUL.
// Editing calls refuse other input by returning false and changing nothing.
#ifndef COMMON_ENVMAP_H_
#define COMMON_ENVMAP_H_

#include <map>
#include <string>
#include <vector>

namespace Common {

class EnvMap {
 public:
  // An empty map.
  EnvMap();
  // A copy of the calling process's current environment.
  static EnvMap FromCurrentEnvironment();

  bool set(const std::string& name, const std::string& value);
  bool prepend(const std::string& name, const std::string& value);
  bool append(const std::string& name, const std::string& value);
  // Removes a variable; false when it was not there.
  bool unset(const std::string& name);

  bool has(const std::string& name) const;
  // The value, or `fallback` when the variable is missing.
  std::string get(const std::string& name, const std::string& fallback = std::string()) const;
  std::size_t size() const { return vars_.size(); }

  // The environment strings, "NAME=value", ordered by name.
  std::vector<std::string> asEnvVarVector() const;

  static constexpr char kListSeparator = ':';

 private:
  std::map<std::string, std::string> vars_;
};

// A null-terminated char* array over owned strings, as execve and friends
// take for argv and envp. The array stays valid while the object lives.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> strings);
  CStringArray(const CStringArray&) = delete;
  CStringArray& operator=(const CStringArray&) = delete;

  char* const* get() const { return pointers_.data(); }
  std::size_t size() const { return strings_.size(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Starts the program at `path` (execve: no PATH search) detached, with the
// arguments `argv` and the environment `envp`, as a service starts a child
// it does not supervise: the child runs in a session of its own, with every
// signal at its default action and none blocked, /dev/null on descriptors 0
// to 2 and no other descriptor open, and it is never a child of the caller,
// so no zombie is left to reap. Blocks until the program has been executed
// or has failed to be.
//
// Returns 0 when the program was executed; otherwise the error number:
// EINVAL for a null path or an empty argument vector, else the error of
// execve (ENOENT, EACCES, ...) or of the fork. Safe to call from several
// threads at once.
//
// With `processFd`, a program that was executed is handed back as a
// process descriptor (pidfd, close-on-exec, owned by the caller), which
// becomes readable once the program's process has ended; -1 when the start
// failed or the system gives none (a kernel before 5.3, or a filter that
// refuses pidfd_open).
int SpawnDetached(const char* path, const CStringArray& argv, const CStringArray& envp,
                  int* processFd = nullptr);

}  // namespace Common

#endif  // COMMON_ENVMAP_H_
