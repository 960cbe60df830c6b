// Children that register at the gateway: what a spawned child is started
// with (arguments, exactly its environment, default signals, only 0 to 2
// open on /dev/null), environment changes, starts that fail, the manager
// after shutdown, and a client's request parked for a real child and joined
// with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "processes.h"
#include "recorder.h"
#include "testcore.h"
#include "testing/logcapture.h"
#include "testing/rawsocket.h"
#include "zuvi/childprocess.h"
#include "zuvi/connectionservice.h"
#include "zuvi/exception.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"
#include "zuvi/resourceresolver.h"
#include "zuvichildtest/echo.h"

namespace childtest {
namespace {

// Limit passed to every wait on the recorder, that is to nextChild and waitFor, in the recorder's
// own unit.
constexpr int kWait = 10000;

// Each test gets a fresh Recorder and core; the recorder is declared first, so it is built before
// the core and destroyed after it.
class ProcessManagerTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the core is shut down while the recorder still
  // exists.
  ~ProcessManagerTest() override { core->shutdown(false); }

  // Fetched from the core on each call rather than cached.
  ZUVI::IProcessManager* manager() { return core->getProcessManager(); }

  // A recording child with `extra` arguments after its mode.
  Common::SmartPtr<StartInfo> child(const char* mode,
                                    std::vector<std::optional<std::string>> extra = {},
                                    bool inherit = false,
                                    std::vector<StartInfo::Change> changes = {}) {
    // The child reports to this test's recorder by its port, and the mode chooses what it does;
    // `extra` follows the mode unchanged.
    std::vector<std::optional<std::string>> args = {ZUVI_TEST_CHILD,
                                                    std::to_string(recorder.port()), mode};
    args.insert(args.end(), extra.begin(), extra.end());
    // With `inherit` false, the child sees none of this process's variables, only the manager's
    // own two.
    return Common::SmartPtr<StartInfo>(new StartInfo(args, inherit, std::move(changes)));
  }

  // Spawns and waits for the child's report; its lines.
  std::vector<std::string> spawnAndRecord(StartInfo* start, std::string* cookie = nullptr) {
    Common::SmartPtr<ZUVI::ISpawnedProcess> spawned(manager()->spawnProcess(start));
    if (cookie != nullptr) *cookie = spawned->getCookie();
    // nextChild yields 0 when no child reports in time; the "end" line marks the child's report as
    // complete, so the lines returned are all of it.
    const int pid = recorder.nextChild(kWait);
    EXPECT_NE(pid, 0) << "the child did not report";
    EXPECT_TRUE(recorder.waitFor(pid, "end", kWait));
    return recorder.lines(pid);
  }

  Recorder recorder;
  Common::SmartPtr<ZUVI::ICore> core = makeCore();
};

TEST_F(ProcessManagerTest, ANullStartDescriptionIsRefused) {
  try {
    manager()->spawnProcess(nullptr);
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(),
                 "IProcessManager::spawnProcess: argument 'processStartInfo' should not be null");
  }
}

TEST_F(ProcessManagerTest, TheChildGetsItsArgumentsTwoVariablesDefaultSignalsAndOnlyDevNull) {
  // What this process has that a child must not inherit: an ignored signal
  // (the service ignores SIGPIPE), a blocked one, a descriptor without
  // close-on-exec.
  struct sigaction ignore = {}, oldPipe = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  // dup never sets close-on-exec, so without the manager closing descriptors this copy of 1 would
  // reach the child as a fourth open descriptor.
  const int inherited = ::dup(1);

  std::string cookie;
  // A space, an empty string and quote marks must each arrive as one argument, byte for byte, as
  // checked below.
  Common::SmartPtr<StartInfo> start = child("record", {"two words", "", "\"quoted\""});
  const std::vector<std::string> lines = spawnAndRecord(start.get(), &cookie);

  ::close(inherited);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);

  EXPECT_EQ(withPrefix(lines, "arg "),
            (std::vector<std::string>{ZUVI_TEST_CHILD, std::to_string(recorder.port()), "record",
                                      "two words", "", "\"quoted\""}));
  const std::vector<std::string> env = withPrefix(lines, "env ");
  ASSERT_EQ(env.size(), 2u) << ::testing::PrintToString(env);
  // The cookie is reported first, and it is the same one the spawned handle returns.
  EXPECT_EQ(env[0], "_ZUVI_REGISTER_COOKIE=" + cookie);
  EXPECT_TRUE(isVersion4UUID(cookie)) << cookie;
  const std::string server = reportedVariable(lines, "_ZUVI_REGISTER_SERVER");
  EXPECT_TRUE(isLoopbackURI(server)) << server;
  EXPECT_EQ(withPrefix(lines, "fd "),
            (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // No "signal " lines means the child found every signal at its default and none blocked.
  EXPECT_EQ(withPrefix(lines, "signal "), std::vector<std::string>{});
}

TEST_F(ProcessManagerTest, ChildrenShareTheRegisterServiceAndGetCookiesOfTheirOwn) {
  Common::SmartPtr<StartInfo> start = child("record");
  std::string firstCookie, secondCookie;
  const std::vector<std::string> first = spawnAndRecord(start.get(), &firstCookie);
  // The same StartInfo is spawned twice; each spawn gets its own cookie but the same register
  // server.
  const std::vector<std::string> second = spawnAndRecord(start.get(), &secondCookie);
  EXPECT_EQ(reportedVariable(first, "_ZUVI_REGISTER_SERVER"),
            reportedVariable(second, "_ZUVI_REGISTER_SERVER"));
  EXPECT_NE(firstCookie, secondCookie);
  EXPECT_EQ(reportedVariable(first, "_ZUVI_REGISTER_COOKIE"), firstCookie);
  EXPECT_EQ(reportedVariable(second, "_ZUVI_REGISTER_COOKIE"), secondCookie);
}

TEST_F(ProcessManagerTest, EnvironmentChangesApplyInOrderAndTheManagersVariablesWin) {
  ::setenv("CHILDTEST_LIST", "a", 1);
  ::setenv("CHILDTEST_INHERITED", "kept", 1);
  // Traced from the expected values: mode 0 puts the value in front with ':', giving "pre:a", and
  // mode 2 adds it at the end, giving "pre:a:post". Mode 0 on an unset name gives "x" with no ':'.
  // Mode 1 on EMPTY sets "", then mode 2 gives "e" with no ':'. The later SET change gives "two",
  // and the manager's cookie replaces "mine".
  const std::vector<StartInfo::Change> changes = {
      {"CHILDTEST_LIST", "pre", 0}, {"CHILDTEST_LIST", "post", 2},
      {"CHILDTEST_NEW", "x", 0},    {"CHILDTEST_EMPTY", "", 1},
      {"CHILDTEST_EMPTY", "e", 2},  {"CHILDTEST_SET", "one", 7},
      {"CHILDTEST_SET", "two", -1}, {"_ZUVI_REGISTER_COOKIE", "mine", 1},
  };
  std::string cookie;
  Common::SmartPtr<StartInfo> start = child("record", {}, true, changes);
  const std::vector<std::string> lines = spawnAndRecord(start.get(), &cookie);
  ::unsetenv("CHILDTEST_LIST");
  ::unsetenv("CHILDTEST_INHERITED");

  const std::pair<const char*, std::string> expected[] = {
      {"CHILDTEST_LIST", "pre:a:post"}, {"CHILDTEST_INHERITED", "kept"},
      {"CHILDTEST_NEW", "x"},           {"CHILDTEST_EMPTY", "e"},
      {"CHILDTEST_SET", "two"},         {"_ZUVI_REGISTER_COOKIE", cookie},
  };
  for (const auto& [name, value] : expected)
    EXPECT_EQ(reportedVariable(lines, name), value) << name;
}

TEST_F(ProcessManagerTest, AStartThatFailsIsLoggedAndStillYieldsACookie) {
  using Change = StartInfo::Change;
  struct Case {
    const char* what;
    StartInfo* start;
    const char* error;
  };
  // Returns a raw StartInfo; each is adopted by the SmartPtr in the loop, once per case.
  auto make = [](std::vector<std::optional<std::string>> args, std::vector<Change> changes = {}) {
    return new StartInfo(std::move(args), false, std::move(changes));
  };
  // A missing program fails with ENOENT; each malformed argument or variable list fails with
  // EINVAL.
  const Case cases[] = {
      {"missing program", make({"/nonexistent/zuvi_test_child"}),
       "_spawnve: No such file or directory"},
      {"no arguments", make({}), "_spawnve: Invalid argument"},
      {"null argument", make({"/bin/true", std::nullopt}), "_spawnve: Invalid argument"},
      {"null name", make({"/bin/true"}, {Change{std::nullopt, "v", 1}}),
       "_spawnve: Invalid argument"},
      {"null value", make({"/bin/true"}, {Change{"N", std::nullopt, 0}}),
       "_spawnve: Invalid argument"},
      {"'=' in a name", make({"/bin/true"}, {Change{"A=B", "v", 1}}), "_spawnve: Invalid argument"},
      {"empty name", make({"/bin/true"}, {Change{"", "v", 2}}), "_spawnve: Invalid argument"},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<StartInfo> start(c.start);
    // Scoped to one case, so each case must log exactly one ERROR line of its own.
    kobtest::LogCapture capture("ZUVI.Core.SpawnedProcess", log4cxx::Level::getError());
    Common::SmartPtr<ZUVI::ISpawnedProcess> spawned(manager()->spawnProcess(start.get()));
    ASSERT_TRUE(spawned) << c.what;
    // A failed start still returns a handle with a valid cookie rather than throwing.
    EXPECT_TRUE(isVersion4UUID(spawned->getCookie())) << c.what;
    const std::vector<kobtest::LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].message, c.error) << c.what;
  }
  // Nothing was left for this process to reap.
  int status = 0;
  // waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children at all, so no
  // failed start left a process running or unreaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessManagerTest, AfterShutdownChildrenRunOnAndTheManagerRefusesWork) {
  Common::SmartPtr<StartInfo> start = child("serve");
  Common::SmartPtr<ZUVI::ISpawnedProcess> spawned(manager()->spawnProcess(start.get()));
  const std::string cookie = spawned->getCookie();
  const int pid = recorder.nextChild(kWait);
  ASSERT_NE(pid, 0);
  // The child now offers its connection at the gateway, where nothing asks
  // for it.
  ASSERT_TRUE(recorder.waitFor(pid, "end", kWait));
  const std::string server = reportedVariable(recorder.lines(pid), "_ZUVI_REGISTER_SERVER");

  {
    kobtest::LogCapture capture("ZUVI.Core.SpawnedProcess", log4cxx::Level::getInfo());
    // Shutdown logs exactly one INFO line naming the child's program.
    manager()->shutdown();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, std::string("shutdown: '") + ZUVI_TEST_CHILD + "'");
  }
  // Signal 0 only checks that the process exists: the child outlives the manager's shutdown.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(spawned->getCookie(), cookie);
  // The port is the text after the last ':' of the reported server URI; after shutdown nothing
  // listens on it.
  EXPECT_TRUE(kobtest::refusesConnections(std::stoi(server.substr(server.rfind(':') + 1))));
  try {
    manager()->spawnProcess(start.get());
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "core was already deinitialized");
  }
  // A second shutdown has nothing to stop and must not throw.
  manager()->shutdown();  // again: nothing left
}

// Parks a request for "/child" until a child that it spawns registers.
class SpawningResolver : public ZUVI::IResourceResolver {
 public:
  explicit SpawningResolver(StartInfo* start) : start(start) {}
  void resolve(ZUVI::ICore* core, net::IChannel* channel, const char* resource,
               const std::vector<std::string>& encodings, ZUVI::IResolveResult* result) override {
    // Any other resource is accepted on its channel at once.
    if (std::string(resource) != "/child") {
      result->accept(channel, encodings);
      return;
    }
    // A new child is spawned for every "/child" request, so each client connection gets its own
    // child.
    ZUVI::ISpawnedProcess* spawned = core->getProcessManager()->spawnProcess(start.get());
    result->acceptSpawned(channel, encodings, spawned);
  }
  Common::SmartPtr<StartInfo> start;
};

TEST_F(ProcessManagerTest, AParkedRequestIsJoinedWithTheRealChildAndItsCallsReachIt) {
  // The gateway is a separate core from the fixture's, with this resolver, listening on loopback.
  Common::SmartPtr<SpawningResolver> resolver(new SpawningResolver(child("serve").get()));
  Common::SmartPtr<ZUVI::ICore> gateway = makeCore(nullptr, resolver.get());
  const std::string uri = gateway->startListenService("tcp://127.0.0.1", nullptr)->getLocalURI();
  Common::SmartPtr<ZUVI::ICore> client = makeCore();
  {
    Common::SmartPtr<ZUVI::IObjectRegister> registry(
        client->getRemoteObjectRegister((uri + "/child").c_str(), nullptr));
    // The lookup returns only after the parked request has been joined with the child that
    // registered, so the echoes below reach that child.
    Common::SmartPtr<ZUVI::IRemoteObject> remote(registry->lookupRemoteObject("Echo"));
    ASSERT_TRUE(remote);
    Common::SmartPtr<IEcho> echo(EchoStub::create(remote.get()));
    EXPECT_EQ(echo->echo(21), 21);
    EXPECT_EQ(echo->echo(-7), -7);
  }
  const int pid = recorder.nextChild(kWait);
  // The child's "registered" line may arrive after the calls have returned, so it is waited for.
  EXPECT_TRUE(recorder.waitFor(pid, "registered", kWait));
  // The client is shut down before the gateway it is connected to.
  client->shutdown(false);
  gateway->shutdown(false);
}

}  // namespace
}  // namespace childtest
