// Test support: a log4cxx appender that keeps the events it receives, and a
// scope that attaches it to one logger at one level for the life of a test.
#ifndef TESTING_LOGCAPTURE_H_
#define TESTING_LOGCAPTURE_H_

#include <memory>
#include <mutex>
#include <string>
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

class CapturingAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event,
              log4cxx::helpers::Pool&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({event->getLoggerName(), event->getLevel()->toString(),
                      event->getMessage()});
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
      : logger_(log4cxx::Logger::getLogger(name)),
        appender_(std::make_shared<CapturingAppender>()) {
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

 private:
  log4cxx::LoggerPtr logger_;
  std::shared_ptr<CapturingAppender> appender_;
};

}  // namespace kobtest

#endif  // TESTING_LOGCAPTURE_H_
