// Test support: how kit code that cannot throw (a destructor ending a
// peer, say) reports a fault of the test it serves. The report always goes
// to standard error; in a test binary the shared main (test_main.cpp) has
// it recorded as a failure of the running test as well, so that the test
// does not pass silently. Programs without GoogleTest (benchmarks, helper
// programs of tests) get the line only.
#ifndef TESTING_FAILURE_H_
#define TESTING_FAILURE_H_

#include <string>

namespace kobtest {

// Records `message` as a failure of the running test; called on the
// thread that reports.
using FailureRecorder = void (*)(const std::string& message);

// Installs the recorder (null: none). Thread-safe.
void setFailureRecorder(FailureRecorder recorder);

// Writes "kobtest: " and `message` as a line to standard error, then hands
// `message` to the recorder, if one is installed. Thread-safe.
void reportFailure(const std::string& message);

}  // namespace kobtest

#endif  // TESTING_FAILURE_H_
