// Test support: a scratch directory for one test, reading and writing whole
// files, and what is in a directory.
#ifndef TESTING_SCRATCHDIR_H_
#define TESTING_SCRATCHDIR_H_

#include <string>

namespace kobtest {

// A fresh directory /tmp/<prefix>.XXXXXX (its real path), removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "kob-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes text to a new or truncated file; throws std::runtime_error on failure.
void writeFile(const std::string& path, const std::string& text);
// Whether something (a file, directory or link, even a dangling one) is at
// `path`.
bool fileExists(const std::string& path);
// The names in a directory, sorted and separated by spaces ("." and ".."
// left out).
std::string listDirectory(const std::string& path);

}  // namespace kobtest

#endif  // TESTING_SCRATCHDIR_H_
