// Test support: a program under test in a process of its own, with its standard output
// and error read through pipes, its environment extended, and its end
// observed: exit code or the signal that killed it.
#ifndef TESTING_CHILDPROCESS_H_
#define TESTING_CHILDPROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kobtest {

class ChildProcess {
 public:
  // Starts path with the arguments (argv[0] is argv0, or path when empty),
  // in directory workDir (empty: the current one), with the environment
  // plus `environment` (an empty value removes the variable). Its standard
  // input is /dev/null. Throws std::runtime_error when it cannot start.
  ChildProcess(const std::string& path, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {},
               const std::string& argv0 = "", const std::string& workDir = "");
  // Kills the process (SIGKILL) and reaps it unless it was waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the standard output until a whole line equal to `line` has come;
  // false when the output ends (or 60 s pass, against a hung program)
  // before. What was read stays in output().
  bool waitForLine(const std::string& line);

  // Sends a signal.
  void signal(int number);

  // Reads both streams to their end and reaps the process.
  void wait();

  // After wait: how the process ended.
  bool exited() const;
  int exitCode() const;
  bool killedBy(int signalNumber) const;

  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }

 private:
  // Reads what is there from both pipes, waiting up to timeoutMs; false when
  // both have ended.
  bool readSome(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace kobtest

#endif  // TESTING_CHILDPROCESS_H_
