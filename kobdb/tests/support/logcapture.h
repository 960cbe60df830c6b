// Test support: keeps what one logger writes while a test runs, at a level
// the test chooses; the lines do not reach the root logger's appenders.
#ifndef KOBDB_TESTS_SUPPORT_LOGCAPTURE_H_
#define KOBDB_TESTS_SUPPORT_LOGCAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

namespace kobdbtest {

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

  // "LEVEL message" per event, in order.
  std::vector<std::string> lines() const { return appender_->lines(); }
  // The messages that begin with prefix.
  std::vector<std::string> messagesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      const auto space = line.find(' ');
      if (line.compare(space + 1, prefix.size(), prefix) == 0) out.push_back(line.substr(space + 1));
    }
    return out;
  }

 private:
  class Appender : public log4cxx::AppenderSkeleton {
   public:
    void close() override {}
    bool requiresLayout() const override { return false; }
    std::vector<std::string> lines() const {
      std::lock_guard<std::mutex> guard(mutex_);
      return lines_;
    }

   protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(event->getLevel()->toString() + " " + event->getMessage());
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  log4cxx::LoggerPtr logger_;
  std::shared_ptr<Appender> appender_;
};

}  // namespace kobdbtest

#endif  // KOBDB_TESTS_SUPPORT_LOGCAPTURE_H_
