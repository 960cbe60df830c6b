// The guard that reports a failure and goes on: what reaches the report for
// each kind of exception, and that nothing escapes it, not even from the
// report itself.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/logfailures.h"

namespace {

TEST(LogFailures, ReportsWhatWasThrownAndSwallowsIt) {
  std::string reported = "<none>";
  int reports = 0;
  auto report = [&](const char* error) {
    ++reports;
    reported = error ? error : "<unknown>";
  };

  EXPECT_TRUE(Common::logFailures([] {}, report));
  EXPECT_EQ(reports, 0);

  EXPECT_FALSE(Common::logFailures([] { throw std::runtime_error("disk full"); }, report));
  EXPECT_EQ(reported, "disk full");

  EXPECT_FALSE(Common::logFailures([] { throw 42; }, report));
  EXPECT_EQ(reported, "<unknown>");
  EXPECT_EQ(reports, 2);

  // The report runs inside the handler: the exception is still at hand.
  bool current = false;
  Common::logFailures([] { throw 7; },
                      [&](const char*) { current = std::current_exception() != nullptr; });
  EXPECT_TRUE(current);

  // A report that throws is swallowed as well.
  EXPECT_FALSE(Common::logFailures([] { throw std::logic_error("first"); },
                                   [](const char*) { throw std::runtime_error("second"); }));
}

}  // namespace
