// A helper program of the service tests in a process of its own: its
// standard input is a pipe the tests hold (closing it asks the program to
// end), its standard output a pipe read line by line until the program says
// it is ready. Killed on demand; otherwise its input is closed and it is
// waited for, or stopped by the test with a bound on its end. Also the
// service itself run that way.
#ifndef KOBSERVICE_TESTS_SUPPORT_CHILDPROGRAM_H_
#define KOBSERVICE_TESTS_SUPPORT_CHILDPROGRAM_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kobservicetest {

class ChildProgram {
 public:
  // Starts `path` with `arguments` (argv[0] is path) and reads its output
  // line by line until `ready` accepts a line, or the output ends. Throws
  // std::runtime_error when it cannot start.
  ChildProgram(const std::string& path, const std::vector<std::string>& arguments,
               const std::function<bool(const std::string& line)>& ready);
  // Closes the program's input and waits for it, unless it was killed.
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Kills the program (SIGKILL) and reaps it.
  void Kill();

  // Closes the program's input, which asks it to end, and waits up to
  // `bound` for its end: its wait status (waitpid's), or -1 when it had not
  // ended by then (it is then killed).
  int Stop(std::chrono::milliseconds bound);

  // Its process id (-1 once it was reaped).
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// The service in a process of its own (the program kobservice_commitserver
// at `program`) on a test service's directory, and so on its databases. It
// prints "port <n>" once it serves; Port() is 0 when it never did.
// `more` follows the directory on its command line.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& program, const std::string& directory,
                 const std::vector<std::string>& more = {});

  int Port() const { return port_; }
  void Kill() { program_.Kill(); }
  int Stop(std::chrono::milliseconds bound) { return program_.Stop(bound); }
  pid_t Pid() const { return program_.Pid(); }

 private:
  int port_ = 0;  // before program_, which sets it while it starts
  ChildProgram program_;
};

}  // namespace kobservicetest

#endif  // KOBSERVICE_TESTS_SUPPORT_CHILDPROGRAM_H_
