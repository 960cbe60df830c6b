// The program's scratch installation and its runs (see programfixture.h).
#include "programfixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include "kobclient.h"

namespace kobprogramtest {

void ExpectRootServed(int port) {
  // The client connects to the given port, and Root() fetches the object that the id check below
  // is made on.
  kobservicetest::KobClient client(port);
  Common::SmartPtr<kob::IKOB> root = client.Root();
  // ASSERT returns from the function here when no root came back, so getId is never called on an
  // empty pointer.
  ASSERT_TRUE(root);
  EXPECT_EQ(root->getId(), 2);
}

void ProgramTest::SetUp() {
  // mkdir fails when the directory already exists, so an existing bin_ or units_ fails the setup
  // instead of mixing runs.
  ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(units_.c_str(), 0755), 0);
  // The link makes bin_ the program's directory as started, while the program that runs stays
  // where it was built.
  ASSERT_EQ(symlink(KOBSERVICE_PROGRAM, Program().c_str()), 0);
  // Records take the form "level logger - message", for example "INFO KOBService.Main - ...",
  // which is what the tests search the output for.
  kobtest::writeFile(bin_ + "/KOBServiceLogConfig.cfg",
                     "log4j.rootLogger=INFO, out\n"
                     "log4j.appender.out=org.apache.log4j.ConsoleAppender\n"
                     "log4j.appender.out.layout=org.apache.log4j.PatternLayout\n"
                     "log4j.appender.out.layout.ConversionPattern=%p %c - %m%n\n");
  // ListenPort is the reserved port, so the service never binds a port that another use holds.
  WriteConfig(bin_, "<ListenPort>" + std::to_string(port_) + "</ListenPort><DBConnectString>" +
                        bin_ + "/</DBConnectString>");
}

void ProgramTest::WriteConfig(const std::string& dir, const std::string& keys) {
  kobtest::writeFile(dir + "/KOBConfig.xml", "<KOBConfig>" + keys + "</KOBConfig>\n");
}

std::unique_ptr<kobtest::ChildProcess> ProgramTest::Start(
    const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, const std::string& argv0,
    const std::string& workDir) const {
  // The defaults come first and the caller's entries overwrite them, so a test can point
  // NOTIFY_SOCKET at a real socket.
  std::map<std::string, std::string> variables{{"HOSTRUN_UNIT_DIR", units_}, {"NOTIFY_SOCKET", ""}};
  for (const auto& [name, value] : environment) variables[name] = value;
  // argv0 is kept apart from the file that is run, so a relative or backslashed argv0 still runs
  // the linked program.
  return std::make_unique<kobtest::ChildProcess>(Program(), arguments, variables,
                                                 argv0.empty() ? Program() : argv0,
                                                 workDir.empty() ? bin_ : workDir);
}

Outcome ProgramTest::RunToEnd(const std::vector<std::string>& arguments,
                              const std::map<std::string, std::string>& environment,
                              const std::string& argv0, const std::string& workDir) const {
  // The ChildProcess is a temporary that lives only until Finish has built the outcome.
  return Finish(*Start(arguments, environment, argv0, workDir));
}

Outcome Finish(kobtest::ChildProcess& run) {
  run.wait();
  return {run.exitCode(), run.output(), run.errors()};
}

}  // namespace kobprogramtest
