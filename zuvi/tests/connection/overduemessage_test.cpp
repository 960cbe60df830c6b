// A call whose message waits for room in a full peer memory budget past
// its deadline (or past a share of the invocation time-out, by when its
// caller is to hear): it is answered with an error that says so, its
// rest is dropped, and its connection goes on serving; one that gets room
// before then is answered as usual; so is one beyond the messages that may
// wait to be let in, and one whose peer stops sending it while the room it
// holds is needed, and whose peer may pause in sending its rest. In both
// encodings, against a serving
// core with a small budget, a short deadline and a large call held in
// service that fills the budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/flowcontrol.h"
#include "connection/memorybudget.h"
#include "handshaketexts.h"
#include "payloadimpl.h"
#include "servingcore.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testing/rawsocket.h"
#include "wirepackets.h"

namespace zuviconntest {
namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr int kBudgetMiB = 16;

// Echoes, but holds calls of `heldSize` bytes until released.
class HoldingPayload : public PayloadImpl {
 public:
  explicit HoldingPayload(std::size_t size) : heldSize(size) {}
  std::vector<std::uint8_t> echo(const std::vector<std::uint8_t>& data) override {
    if (data.size() == heldSize) {
      std::unique_lock<std::mutex> guard(mutex);
      ++held;
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    }
    return data;
  }
  bool awaitHeld() {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::seconds(30), [&] { return held > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  const std::size_t heldSize;
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
};

class OverdueMessage : public ::testing::TestWithParam<std::string> {
 protected:
  // The held call's message fills the budget with the room its service
  // takes (three times more): about 15.2 MiB of 16, in either encoding (a
  // JSON message carries its bytes in base64), so that no window of room
  // fits beside it.
  std::size_t heldBytes() const { return GetParam() == "binary" ? 3891 * 1024 : 2918 * 1024; }

  // A server whose messages must arrive within `deadlineMs`, and whose
  // calls of `held` bytes (heldBytes() when 0) are held in service.
  void serve(int deadlineMs, std::size_t held = 0) {
    heldSize = held != 0 ? held : heldBytes();
    server = std::make_unique<ServingCore>(deadlineMs, [&](ZUVI::IConfig& config) {
      config.setPeerMemoryBudget(kBudgetMiB);
      config.setInvocationTimeout(deadlineMs);
      config.setBinaryAllowed(true);
      config.setJSONAllowed(true);
    });
    payload = new HoldingPayload(heldSize);
    server->core->activate(payload.get(), __FILE__, __LINE__);
    holderCore = client();
    callerCore = client();
    holder = stub(holderCore.get());
    caller = stub(callerCore.get());
  }

  void TearDown() override {
    if (payload) payload->release();
    if (holding.joinable()) holding.join();
    for (auto* core : {&holderCore, &callerCore}) {
      if (*core) (*core)->shutdown(false);
    }
    if (server) {
      server->core->deactivate(payload.get());
      server->shutdown();
    }
  }

  Common::SmartPtr<ZUVI::ICore> client() {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setInvocationTimeout(60000);
    config->setBinaryAllowed(GetParam() == "binary");
    config->setJSONAllowed(GetParam() == "json");
    return Common::SmartPtr<ZUVI::ICore>(ZUVI::ICore::createInstance(nullptr, config.get()));
  }

  Common::SmartPtr<IPayload> stub(ZUVI::ICore* core) {
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((server->uri + "?" + std::to_string(payload->getId())).c_str(), nullptr));
    return PayloadStub::create(remote.get());
  }

  // The held call starts, on its own thread, and fills the budget. Its
  // outcome is "answered" or its failure (a failure on that thread must
  // fail the test, not end the process).
  void fillBudget() {
    holding = std::thread([this] {
      const std::vector<std::uint8_t> data(heldSize, 7);
      try {
        held = holder->echo(data) == data ? "answered" : "answered wrongly";
      } catch (const std::exception& e) {
        held = e.what();
      }
    });
    ASSERT_TRUE(payload->awaitHeld());
  }

  // What a call of `bytes` bytes comes to: "answered", or its failure.
  std::string call(std::size_t bytes) {
    const std::vector<std::uint8_t> data(bytes, 3);
    try {
      return caller->echo(data) == data ? "answered" : "answered wrongly";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::unique_ptr<ServingCore> server;
  std::size_t heldSize = 0;
  Common::SmartPtr<HoldingPayload> payload;
  Common::SmartPtr<ZUVI::ICore> holderCore, callerCore;
  Common::SmartPtr<IPayload> holder, caller;
  std::thread holding;
  std::string held;  // written by the holding thread, read once it is joined
};

TEST_P(OverdueMessage, IsAnsweredWithAnErrorAndItsConnectionServesOn) {
  // Long enough for the held call's message of nearly 4 MiB to arrive on a
  // loaded machine (under a sanitizer, too): the 2 MiB one waits it out.
  serve(5000);
  ASSERT_EQ(call(10), "answered");  // the caller's connection is open
  fillBudget();
  kobtest::LogCapture warnings("ZUVI.Core.Connection", log4cxx::Level::getWarn());
  const std::string refused = call(2 * kMiB);
  // Given up once its caller's wait nears its end while it waits for room
  // (a share of the invocation time-out), or at its deadline.
  const std::string answerWithin =
      std::to_string(5000 * ZUVI::FlowControl::kAnswerWithinPercent / 100);
  EXPECT_NE(refused.find("no room for a message"), std::string::npos) << refused;
  EXPECT_TRUE(refused.find("within " + answerWithin + " ms of its start") != std::string::npos ||
              refused.find("within 5000 ms of its start") != std::string::npos)
      << refused;
  // The same connection serves the next call.
  EXPECT_EQ(call(1000), "answered");
  bool closed = false;
  for (const kobtest::LogLine& line : warnings.lines()) {
    closed |= line.message.rfind("closing[", 0) == 0;
  }
  EXPECT_FALSE(closed);
  payload->release();
  holding.join();
  EXPECT_EQ(held, "answered");
}

TEST_P(OverdueMessage, OneThatGetsRoomWithinItsDeadlineIsAnswered) {
  serve(20000);
  fillBudget();
  std::string outcome;
  std::thread calling([&] { outcome = call(2 * kMiB); });
  // Its message waits for room (in line for a window, or at its header
  // part while the process, its client's sending counted too, is beyond
  // its budget); the held call's going makes it.
  EXPECT_TRUE(kobtest::eventually([] {
    ZUVI::MemoryBudget& budget = ZUVI::MemoryBudget::process();
    return budget.waitingSteps() != 0 || budget.beyondLimit(std::size_t(kBudgetMiB) << 20);
  }));
  payload->release();
  calling.join();
  EXPECT_EQ(outcome, "answered");
  holding.join();
  EXPECT_EQ(held, "answered");
}

// The messages waiting to be let in are bounded in number (a quarter of
// the budget in first parts): a call beyond them is answered with an error
// that says so, not closed, and its connection serves the next call.
TEST_P(OverdueMessage, ACallBeyondTheMessagesWaitingIsAnsweredAndItsConnectionServesOn) {
  // A binary message's window (to the end of its first block) fits nowhere
  // beside the calls below, so the line stays full; a JSON message's first
  // window of 64 KiB fits here and there, and the line changes as those
  // let in stall and go. The give-up reads the header alike.
  if (GetParam() != "binary") GTEST_SKIP() << "the line does not stay full";
  // The held call takes 6 MiB of the 16, and a call of 3 MiB waiting for
  // its 9 MiB of room claims them: no window fits, while the first parts of
  // the messages that wait keep the process well within its budget (beyond
  // it, a message is read no further than its header part).
  serve(20000, 1536 * 1024);
  ASSERT_EQ(call(10), "answered");  // the caller's connection is open
  fillBudget();
  Common::SmartPtr<ZUVI::ICore> claimerCore = client();
  Common::SmartPtr<IPayload> claimer = stub(claimerCore.get());
  std::thread claiming([&] {
    try {
      claimer->echo(std::vector<std::uint8_t>(3 * kMiB, 1));
    } catch (const std::exception&) {
      // Refused once its wait is over, or abandoned at the end.
    }
  });
  ASSERT_TRUE(kobtest::eventually(
      [] { return ZUVI::MemoryBudget::process().claimedByCalls() != 0; }));
  // Raw peers whose messages wait to be let in, as many as may: each sends
  // its first part and a byte more.
  const std::size_t most = kBudgetMiB * kMiB / 4 / ZUVI::MemoryBudget::kFirstPart;
  const std::string part =
      padded(GetParam(), callPacket(GetParam(), payload->getId(), PayloadTables::echo.methodId,
                                    PayloadTables::echo.methodName, 2),
             4 * kMiB)
          .substr(0, ZUVI::MemoryBudget::kFirstPart + 2);
  std::vector<std::unique_ptr<kobtest::RawSocket>> waiting;
  for (std::size_t i = 0; i < most; ++i) {
    waiting.push_back(std::make_unique<kobtest::RawSocket>(
        kobtest::RawSocket::connectTo(server->uri)));
    ASSERT_TRUE(waiting.back()->send(zuvitest::handshakeRequest(GetParam())));
    ASSERT_EQ(waiting.back()->receive(zuvitest::handshakeAccepted(GetParam()).size(), 20000),
              zuvitest::handshakeAccepted(GetParam()));
    ASSERT_TRUE(waiting.back()->send(part));
  }
  ASSERT_TRUE(kobtest::eventually(
      [&] { return ZUVI::MemoryBudget::process().waitingSteps() >= most; }))
      << ZUVI::MemoryBudget::process().waitingSteps() << " of " << most << " wait";
  const std::string refused = call(2 * kMiB);
  EXPECT_NE(refused.find("too many messages wait for room"), std::string::npos) << refused;
  // The same connection serves the next call.
  EXPECT_EQ(call(1000), "answered");
  waiting.clear();
  payload->release();
  holding.join();
  EXPECT_EQ(held, "answered");
  claimerCore->shutdown(false);
  claiming.join();
}

// A call whose message stops coming part-way while the held call needs the
// room it holds: its peer has stalled, and its message is given up with an
// error that says the budget was full (a client that a busy machine slowed
// down hears why), not closed. Its sender, paused again (its own threads,
// a collector, a busy machine), may send the rest of the message given up
// later, within its caller's wait: the rest is dropped and the connection
// serves its next call.
TEST_P(OverdueMessage, OneThatStopsComingWhileItsRoomIsNeededIsAnsweredAndMayPauseAgain) {
  serve(20000);
  kobtest::RawSocket stalling = handshaken(server->uri, GetParam());
  ASSERT_TRUE(stalling.isOpen());
  const std::string message =
      padded(GetParam(),
             callPacket(GetParam(), payload->getId(), PayloadTables::echo.methodId,
                        PayloadTables::echo.methodName, 2),
             4 * kMiB);
  ASSERT_TRUE(stalling.send(message.substr(0, 2 * kMiB)));
  ASSERT_TRUE(kobtest::eventually([] { return ZUVI::MemoryBudget::process().held() >= 2 * kMiB; }));
  // The held call's room does not fit beside what the stalled message holds.
  fillBudget();
  const std::optional<ZUVI::DispatchInfoHack> answer =
      awaitLargeAnswer(stalling, GetParam(), ~std::size_t(0), 60000);
  ASSERT_TRUE(answer.has_value()) << "closed without an answer";
  ASSERT_EQ(answer->type, ZUVI::DispatchType::Error);
  const std::string text(answer->error.errorMsg.begin(), answer->error.errorMsg.end());
  EXPECT_NE(text.find("stopped coming while the peer memory budget of"), std::string::npos) << text;
  // More of the rest, then a pause of well over a second: the pause is what
  // is under test, a sender's that is slow but not gone.
  kobtest::LogCapture warnings("ZUVI.Core.Connection", log4cxx::Level::getWarn());
  const std::size_t more = 2 * kMiB + 64 * 1024;
  ASSERT_TRUE(stalling.send(message.substr(2 * kMiB, more - 2 * kMiB)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(stalling.send(message.substr(more))) << "closed while its sender paused";
  ASSERT_TRUE(stalling.send(heartbeatCall(GetParam(), 3)));
  const std::optional<ZUVI::DispatchInfoHack> next =
      awaitLargeAnswer(stalling, GetParam(), ~std::size_t(0), 60000);
  ASSERT_TRUE(next.has_value()) << "closed without answering the next call";
  EXPECT_EQ(next->type, ZUVI::DispatchType::Result);
  EXPECT_EQ(next->result.completionHandlerId, 3);
  for (const kobtest::LogLine& line : warnings.lines()) {
    EXPECT_NE(line.message.rfind("closing[", 0), 0u) << line.message;
  }
  payload->release();
  holding.join();
  EXPECT_EQ(held, "answered");
}

INSTANTIATE_TEST_SUITE_P(Encodings, OverdueMessage, ::testing::Values("binary", "json"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace zuviconntest
