// A test child's end of the test's recorder (see recorder.h).
//
// Connects to the recorder on the loopback interface, announces the
// child's pid and sends report lines. A thread reads what the test sends;
// when the connection closes (the test ended or released the child) the
// child ends at once with exit code 99, so no test child outlives its test.
// Port 0 means no recorder: lines are dropped and nothing watches.
#ifndef ZUVI_TESTS_CHILDPROCESS_RECORDERLINK_H_
#define ZUVI_TESTS_CHILDPROCESS_RECORDERLINK_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace childtest {

class RecorderLink {
 public:
  // Exit code of a child whose recorder connection closed.
  static constexpr int kReleased = 99;

  explicit RecorderLink(int port);
  RecorderLink(const RecorderLink&) = delete;
  RecorderLink& operator=(const RecorderLink&) = delete;

  // Sends one line; safe from any thread.
  void send(const std::string& line);
  // The next line from the test; blocks until one arrives.
  std::string receive();
  // Blocks until the test closes the connection (which ends the process).
  [[noreturn]] void waitForRelease();

 private:
  void watch();

  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> received_;
};

}  // namespace childtest

#endif  // ZUVI_TESTS_CHILDPROCESS_RECORDERLINK_H_
