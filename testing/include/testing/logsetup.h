// Test support: what every test program does first, the test binaries'
// shared main and the helper programs tests start alike.
#ifndef TESTING_LOGSETUP_H_
#define TESTING_LOGSETUP_H_

namespace kobtest {

// Sets the user's locale as every program of the system does, and logging
// to the console, quiet unless the environment variable KOB_TEST_LOG names
// a level (e.g. KOB_TEST_LOG=DEBUG).
void setUpTestProcess();

}  // namespace kobtest

#endif  // TESTING_LOGSETUP_H_
