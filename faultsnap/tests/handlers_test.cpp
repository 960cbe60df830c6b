// The run-time handlers: a pure virtual call, an allocation failure and an
// invalid argument are logged, dumped and thrown like an access violation;
// with the debugger bit they only ask for a debugger break.
#include <atomic>
#include <cstddef>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "faultsnap/faultsnap.h"
#include "faulttesting.h"
#include "testing/logcapture.h"
#include "zeltotools/debuggerbreak.h"
#include "zeltotools/zeltoexception.h"

namespace {

using faulttest::EnvironmentVariable;
using faulttest::readFile;
using faulttest::RunOnPlatformThread;
using ZeltoCommon::StructuredException;

std::atomic<int> breakRequests{0};

}  // namespace

// Calls a pure virtual function: the call in the base's constructor, made
// through a function the compiler cannot see into, reaches the slot while it
// still names the run time's pure-call handler. (Types of external linkage,
// so that the compiler cannot know every override.)
namespace purecalltest {
struct Base;
__attribute__((noipa)) void CallThrough(Base* object);
struct Base {
  Base() { CallThrough(this); }
  virtual ~Base() = default;
  virtual void pure() = 0;
};
struct Derived : Base {
  void pure() override {}
};
__attribute__((noipa)) void CallThrough(Base* object) { object->pure(); }
}  // namespace purecalltest

namespace {

class Handlers : public ::testing::Test, protected faulttest::FaultScene {
 protected:
  void SetUp() override {
    breakRequests = 0;
    ZeltoCommon::SetDebuggerBreakHook([] { ++breakRequests; });
  }
  void TearDown() override { ZeltoCommon::SetDebuggerBreakHook(nullptr); }

  // The exception a call throws, caught at the end of the call.
  template <class F>
  std::optional<StructuredException> caughtFrom(F call) {
    try {
      call();
    } catch (const StructuredException& e) {
      return e;
    }
    return std::nullopt;
  }

  void expectReported(const std::optional<StructuredException>& caught, const char* handler) {
    ASSERT_TRUE(caught.has_value()) << handler;
    EXPECT_EQ(caught->GetCode(), 0xC0000005u);
    const std::string name(caught->GetDumpFileName(),
                           caught->GetDumpFileName() + std::wcslen(caught->GetDumpFileName()));
    const std::string dump = readFile(name);
    EXPECT_EQ(dump.rfind("FAULTSNAP DUMP 1\nkind: small\n", 0), 0u) << handler;
    EXPECT_EQ(dump.find("\ncode:"), std::string::npos) << handler;  // no fault record
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << handler;
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].message, handler);
    EXPECT_EQ(lines[1].level, "FATAL");
    EXPECT_EQ(lines[1].message, "handling a structured exception");
    EXPECT_EQ(lines[2].message, "Creating a minidump at '" + name + "'");
  }

  kobtest::LogCapture log{"zeltotools.common.ZeltoException", log4cxx::Level::getAll()};
};

TEST_F(Handlers, APureCallIsReportedAndThrown) {
  expectReported(caughtFrom([] { StructuredException::PureCallHandler(); }),
                 "StructuredException::PureCallHandler");
}

TEST_F(Handlers, ARealPureVirtualCallReachesThePureCallHandler) {
  std::optional<StructuredException> caught;
  RunOnPlatformThread([&] { caught = caughtFrom([] { purecalltest::Derived object; }); });
  expectReported(caught, "StructuredException::PureCallHandler");
}

TEST_F(Handlers, AnInvalidParameterIsReportedAndThrown) {
  expectReported(
      caughtFrom([] { StructuredException::InvalidParameter(L"x", L"f", L"file", 1, 0); }),
      "StructuredException::InvalidParameter");
}

TEST_F(Handlers, AFailedAllocationIsReportedAsBadAlloc) {
  volatile std::size_t huge = std::size_t(1) << 62;
  bool badAlloc = false;
  void* nothrow = reinterpret_cast<void*>(1);
  RunOnPlatformThread([&] {
    // The thread's start installed the handler.
    EXPECT_NE(std::get_new_handler(), nullptr);
    try {
      ::operator delete(::operator new(huge));
    } catch (const std::bad_alloc&) {
      badAlloc = true;
    }
    nothrow = ::operator new(huge, std::nothrow);
  });
  EXPECT_TRUE(badAlloc);
  EXPECT_EQ(nothrow, nullptr);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].message, "StructuredException::NewHandler");
  EXPECT_EQ(lines[1].message, "handling a structured exception");
  EXPECT_EQ(lines[2].message.rfind("Creating a minidump at '", 0), 0u);
  EXPECT_EQ(faulttest::Entries(dir.file("ErrorReports")).size(), 2u);  // one per failed allocation
}

TEST_F(Handlers, TheDebuggerBitAsksForABreakInstead) {
  EnvironmentVariable quick("VAVOROVEQUICK", "1");
  EnvironmentVariable debugger("VAVOROVE_OPEN_VISUAL_STUDIO", "1");
  // PureCallHandler and InvalidParameter return.
  StructuredException::PureCallHandler();
  StructuredException::InvalidParameter(nullptr, nullptr, nullptr, 0, 0);
  EXPECT_EQ(breakRequests.load(), 2);

  // NewHandler removes itself and returns, so the allocation fails plainly.
  volatile std::size_t huge = std::size_t(1) << 62;
  bool badAlloc = false;
  RunOnPlatformThread([&] {
    try {
      ::operator delete(::operator new(huge));
    } catch (const std::bad_alloc&) {
      badAlloc = true;
    }
    EXPECT_EQ(std::get_new_handler(), nullptr);
    InstallExceptionHandlers();
  });
  EXPECT_TRUE(badAlloc);
  EXPECT_EQ(breakRequests.load(), 3);
  EXPECT_TRUE(faulttest::Entries(dir.path()).empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.level, "ERROR") << line.message;
}

}  // namespace
