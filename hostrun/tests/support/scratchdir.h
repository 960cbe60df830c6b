// A fresh directory under /tmp for one test, removed with everything in it
// when the test ends.
#ifndef HOSTRUN_TESTS_SUPPORT_SCRATCHDIR_H_
#define HOSTRUN_TESTS_SUPPORT_SCRATCHDIR_H_

#include <string>

namespace hostruntest {

class ScratchDir {
 public:
  ScratchDir();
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
bool fileExists(const std::string& path);
// The names in a directory, sorted ("." and ".." left out).
std::string listDirectory(const std::string& path);

}  // namespace hostruntest

#endif  // HOSTRUN_TESTS_SUPPORT_SCRATCHDIR_H_
