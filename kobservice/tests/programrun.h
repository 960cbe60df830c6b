// Test support: one run of the KOBService program as a child process, with
// its standard output and error collected, signals sent to it and its exit
// status awaited.
#ifndef KOBSERVICE_TESTS_PROGRAMRUN_H_
#define KOBSERVICE_TESTS_PROGRAMRUN_H_

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ProgramRun {
 public:
  // Runs `file` with argv[0] `argv0` and the arguments, in directory `cwd`.
  ProgramRun(const std::string& file, const std::string& argv0, const std::vector<std::string>& arguments,
             const std::string& cwd);
  ~ProgramRun();  // kills a program still running
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Waits (at most 30 s) until the standard output holds `text`.
  bool AwaitOutput(const std::string& text);
  void Signal(int signal);
  // Waits (at most 60 s) for the end; the exit status (0 to 255), or -1
  // when the program was killed by a signal or did not end.
  int Wait();

  std::string Out();
  std::string Err();

 private:
  void Collect(int fd, std::string* into);
  void JoinReaders();

  pid_t pid_ = -1;
  bool ended_ = false;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

#endif  // KOBSERVICE_TESTS_PROGRAMRUN_H_
