// Questions asked of captured log lines.
#include "testing/logcapture.h"

namespace kobtest {

// Each builder returns a copy with one criterion set and leaves this filter as it was, so calls
// chain: LineFilter().atLevel("WARN").startingWith("db"). An empty argument clears that criterion.
LineFilter LineFilter::atLevel(std::string level) const {
  LineFilter more = *this;
  more.level_ = std::move(level);
  return more;
}

LineFilter LineFilter::withMessage(std::string message) const {
  LineFilter more = *this;
  more.message_ = std::move(message);
  return more;
}

LineFilter LineFilter::startingWith(std::string prefix) const {
  LineFilter more = *this;
  more.prefix_ = std::move(prefix);
  return more;
}

LineFilter LineFilter::notStartingWith(std::string prefix) const {
  LineFilter more = *this;
  more.notPrefix_ = std::move(prefix);
  return more;
}

// Every criterion that is set must hold, and an empty criterion passes. rfind(x, 0) == 0 tests
// whether the message begins with x.
bool LineFilter::keeps(const LogLine& line) const {
  return (level_.empty() || line.level == level_) &&
         (message_.empty() || line.message == message_) &&
         (prefix_.empty() || line.message.rfind(prefix_, 0) == 0) &&
         (notPrefix_.empty() || line.message.rfind(notPrefix_, 0) != 0);
}

// The kept messages come back in the order of `lines`.
std::vector<std::string> messages(const std::vector<LogLine>& lines, const LineFilter& filter) {
  std::vector<std::string> kept;
  for (const LogLine& line : lines) {
    if (filter.keeps(line)) kept.push_back(line.message);
  }
  return kept;
}

// Each kept line adds 1, since true converts to 1.
int count(const std::vector<LogLine>& lines, const LineFilter& filter) {
  int kept = 0;
  for (const LogLine& line : lines) kept += filter.keeps(line);
  return kept;
}

}  // namespace kobtest
