// Test support: a log4cxx appender that keeps the events it receives, a
// scope that attaches it to one logger at one level for the life of a test,
// and the questions tests ask of what it caught (which messages, how many).
#ifndef TESTING_LOGCAPTURE_H_
#define TESTING_LOGCAPTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

namespace kobtest {

struct LogLine {
  std::string logger;
  std::string level;
  std::string message;
};

// Which captured lines a question is about: those for which every condition
// added holds. Built from the functions below, e.g.
// atLevel("WARN").startingWith("Removing ").
class LineFilter {
 public:
  // Every line.
  LineFilter() = default;

  // This filter with one more condition: the level's name (e.g. "WARN"), the
  // whole message, the beginning of the message, or a beginning the message
  // must not have.
  LineFilter atLevel(std::string level) const;
  LineFilter withMessage(std::string message) const;
  LineFilter startingWith(std::string prefix) const;
  LineFilter notStartingWith(std::string prefix) const;

  bool keeps(const LogLine& line) const;

 private:
  std::string level_;
  std::string message_;
  std::string prefix_;
  std::string notPrefix_;
};

inline LineFilter atLevel(std::string level) { return LineFilter().atLevel(std::move(level)); }
inline LineFilter withMessage(std::string message) {
  return LineFilter().withMessage(std::move(message));
}
inline LineFilter startingWith(std::string prefix) {
  return LineFilter().startingWith(std::move(prefix));
}
inline LineFilter notStartingWith(std::string prefix) {
  return LineFilter().notStartingWith(std::move(prefix));
}

// The messages of the lines `filter` keeps, in their order, and how many
// there are; for a set of lines taken at one moment (LogCapture::lines()).
std::vector<std::string> messages(const std::vector<LogLine>& lines, const LineFilter& filter = {});
int count(const std::vector<LogLine>& lines, const LineFilter& filter);

class CapturingAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({event->getLoggerName(), event->getLevel()->toString(), event->getMessage()});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Captures what one logger writes at `level` and above while it lives; the
// lines do not reach the root logger's appenders.
class LogCapture {
 public:
  LogCapture(const std::string& name, const log4cxx::LevelPtr& level)
      : LogCapture(name, level, std::make_shared<CapturingAppender>()) {}
  // The same with an appender of the caller's (one that does more with what
  // it catches).
  LogCapture(const std::string& name, const log4cxx::LevelPtr& level,
             std::shared_ptr<CapturingAppender> appender)
      : logger_(log4cxx::Logger::getLogger(name)), appender_(std::move(appender)) {
    logger_->addAppender(appender_);
    logger_->setLevel(level);
    logger_->setAdditivity(false);
  }
  ~LogCapture() {
    logger_->removeAppender(appender_);
    logger_->setLevel(nullptr);
    logger_->setAdditivity(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return appender_->lines(); }
  // The same questions of the lines captured so far.
  std::vector<std::string> messages(const LineFilter& filter = {}) const {
    return kobtest::messages(lines(), filter);
  }
  int count(const LineFilter& filter) const { return kobtest::count(lines(), filter); }

 private:
  log4cxx::LoggerPtr logger_;
  std::shared_ptr<CapturingAppender> appender_;
};

}  // namespace kobtest

#endif  // TESTING_LOGCAPTURE_H_
