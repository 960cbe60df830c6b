// Scratch directories of the hostrun tests, and the file helpers of
// testing/scratchdir.h under the names the tests use.
#ifndef HOSTRUN_TESTS_SUPPORT_SCRATCHDIR_H_
#define HOSTRUN_TESTS_SUPPORT_SCRATCHDIR_H_

#include <string>

#include "testing/scratchdir.h"

namespace hostruntest {

using kobtest::fileExists;
using kobtest::listDirectory;
using kobtest::readFile;
using kobtest::writeFile;

// A fresh directory /tmp/hostrun-test.XXXXXX for one test.
class ScratchDir : public kobtest::ScratchDir {
 public:
  ScratchDir() : kobtest::ScratchDir("hostrun-test") {}
};

}  // namespace hostruntest

#endif  // HOSTRUN_TESTS_SUPPORT_SCRATCHDIR_H_
