// The test's end of the report lines its child programs send.
//
// A loopback listening socket on a port of the system's choosing (its
// number goes to the children as an argument). Every child connects once,
// sends "pid <n>" and then one line per thing it reports; a thread of the
// recorder reads them. Tests wait for lines with a deadline and may send a
// child lines of their own ("go"). Destroying the recorder closes every
// connection, and the test children end when theirs closes, so none
// outlives its test.
#ifndef ZUVI_TESTS_CHILDPROCESS_RECORDER_H_
#define ZUVI_TESTS_CHILDPROCESS_RECORDER_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace childtest {

class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  int port() const { return port_; }

  // The pid of the next child that connected (in order of arrival), or 0
  // when none did within `timeoutMs`.
  int nextChild(int timeoutMs);
  // Waits until child `pid` has sent exactly `line`; false after
  // `timeoutMs`.
  bool waitFor(int pid, const std::string& line, int timeoutMs);
  // Waits until `done` holds for the lines of child `pid`.
  bool waitUntil(int pid, const std::function<bool(const std::vector<std::string>&)>& done,
                 int timeoutMs);
  // What child `pid` has sent so far (after its pid line).
  std::vector<std::string> lines(int pid) const;
  // The value child `pid` reports for variable `name` ("env NAME=value"),
  // once that line has come: a child sends its pid line first and its
  // other lines after it, so they may come later than nextChild returns.
  // "(unset)" when it has not come within `timeoutMs`.
  std::string variable(int pid, const std::string& name, int timeoutMs);
  // Sends `line` to child `pid`; false when it is not connected.
  bool send(int pid, const std::string& line);
  // Closes the connection of child `pid`, which then ends.
  void release(int pid);

 private:
  struct Client {
    int fd = -1;
    int pid = 0;
    std::string pending;
  };

  void serve();
  // Takes the complete lines out of the client's buffer (lock held).
  void takeLines(Client& client);

  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Client> clients_;  // the thread's; fd and pid under the lock
  std::vector<int> arrivals_;    // pids in order of arrival
  std::size_t nextArrival_ = 0;
  std::map<int, std::vector<std::string>> lines_;
  std::map<int, int> connections_;  // pid -> fd while connected
  bool stopping_ = false;
  std::thread thread_;
};

// Reading report lines: the lines that start with `prefix`, without it; the
// value a child reported for variable `name` ("env NAME=value"), or
// "(unset)".
std::vector<std::string> withPrefix(const std::vector<std::string>& lines,
                                    const std::string& prefix);
std::string reportedVariable(const std::vector<std::string>& lines, const std::string& name);
// The shapes of reported values: a version-4 UUID text (cookies, process
// ids); "tcp://127.0.0.1:" and a port other than 0.
bool isVersion4UUID(const std::string& text);
bool isLoopbackURI(const std::string& text);

}  // namespace childtest

#endif  // ZUVI_TESTS_CHILDPROCESS_RECORDER_H_
