// Scratch directories and small file helpers of the hostrun tests: the
// shared ones of testing/scratchdir.h, and two of their own.
#ifndef HOSTRUN_TESTS_SUPPORT_SCRATCHDIR_H_
#define HOSTRUN_TESTS_SUPPORT_SCRATCHDIR_H_

#include <string>

#include "testing/scratchdir.h"

namespace hostruntest {

using kobtest::readFile;
using kobtest::writeFile;

// A fresh directory /tmp/hostrun-test.XXXXXX for one test.
class ScratchDir : public kobtest::ScratchDir {
 public:
  ScratchDir() : kobtest::ScratchDir("hostrun-test") {}
};

bool fileExists(const std::string& path);
// The names in a directory, sorted ("." and ".." left out).
std::string listDirectory(const std::string& path);

}  // namespace hostruntest

#endif  // HOSTRUN_TESTS_SUPPORT_SCRATCHDIR_H_
