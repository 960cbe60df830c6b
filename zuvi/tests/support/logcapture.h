// Captures what one log4cxx logger writes while a test runs: a LogCapture
// attaches an appender that keeps the events to that logger, sets the
// logger's level and stops the lines from reaching the root logger; it
// undoes all of that when it goes.
#ifndef ZUVI_TESTS_SUPPORT_LOGCAPTURE_H_
#define ZUVI_TESTS_SUPPORT_LOGCAPTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

namespace zuvitest {

struct LogLine {
  std::string level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture(const std::string& name, const log4cxx::LevelPtr& level)
      : logger_(log4cxx::Logger::getLogger(name)), appender_(std::make_shared<Appender>()) {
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
  class Appender : public log4cxx::AppenderSkeleton {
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
      lines_.push_back({event->getLevel()->toString(), event->getMessage()});
    }

   private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
  };

  log4cxx::LoggerPtr logger_;
  std::shared_ptr<Appender> appender_;
};

}  // namespace zuvitest

#endif  // ZUVI_TESTS_SUPPORT_LOGCAPTURE_H_
