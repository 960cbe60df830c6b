// Clients that open one large category at once and leave while their
// openings are under way: a category "large" of two element spaces, each of
// as many labels of 128 characters, is labelled by a few commits; then, round
// by round, several clients (each with a core and connection of its own,
// binary encoding, through a loopback proxy that stands for its network)
// call ConnectToCategory at the same moment, and after a few seconds their
// connections close, answered or not. Each round begins with the element
// spaces out of the service's cache (one database may be open at a time, and
// another one is opened once the leavers are gone), so that every opening
// reads the labels. After each round a new client opens the category: the
// seconds its opening took, and how many of the leaving ones had their
// answer before they left. The service runs in this process
// (SQLite, in a temporary directory), so that a sanitized build of the
// program watches it. The machine's load average is printed before and
// after.
//
//   kobservice_leavingopenings_bench [labels per element space, default 300000
//                              [rounds, default 3 [clients, default 3
//                              [seconds before they leave, default 3]]]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "kobinterface/categoryvc.h"
#include "testing/delayproxy.h"
#include "zuvi/exception.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaster = 2;
constexpr int kLabelLength = 128;
// Labels per commit and per change set of the labelling commits.
constexpr int kCommitLabels = 100000;
constexpr int kPortion = 10000;
// Long enough for any opening or commit here (milliseconds).
constexpr int kPatientCalls = 3600000;

int gLabels = 300000;
int gRounds = 3;
int gClients = 3;
double gLeaveAfter = 3;

std::vector<kob::Identifier> Declared() {
  return {kobbench::RootSet(L"A"), kobbench::RootSet(L"B")};
}

std::wstring Label(const wchar_t* space, int i) {
  std::wstring label = std::wstring(space) + L" " + std::to_wstring(i) + L" ";
  label.resize(kLabelLength, L'x');
  return label;
}

// Labels both element spaces, kCommitLabels labels a commit (a commit's
// change sets are bounded), kPortion a change set.
void Fill(const kobbench::BenchService& service) {
  kobbench::CallbackClient maker(service.Port(), service.Name(), kPatientCalls);
  const Common::SmartPtr<kob::ICategoryVC> category(
      maker.db->CreateCategory(L"large", Declared(), maker.callback.get()));
  std::size_t commits = 0;
  for (const wchar_t* space : {L"A", L"B"}) {
    for (int first = 0; first < gLabels; first += kCommitLabels) {
      const int last = std::min(gLabels, first + kCommitLabels);
      kob::BranchRev base;
      base.branch = kMaster;
      base.rev = maker.db->GetBranchById(kMaster).head;
      const std::wstring id =
          category->PrepareCommitChangeSet(base, kob::BranchRev(), kob::CommitInfo());
      int temporary = 0, seqNo = 0;
      for (int from = first; from < last; from += kPortion) {
        kob::ChangeSet set;
        set.seqNo = seqNo++;
        set.final = from + kPortion >= last;
        set.elements.resize(1);
        set.elements[0].elementSpace = space;
        for (int i = from; i < std::min(last, from + kPortion); ++i) {
          set.elements[0].elementLabels.push_back(Label(space, i));
          set.elements[0].elementNumbers.push_back(-++temporary);
        }
        category->PushNextChanges(id.c_str(), set);
      }
      category->FinalizeCommit(id.c_str(), maker.callback.get());
      if (maker.callback->Await(++commits).errorCode != 0)
        throw std::runtime_error("a labelling commit failed");
    }
  }
}

// One client that leaves: its connection runs through a proxy of its own,
// whose end closes it.
struct Leaver {
  Leaver(int port, const std::wstring& name)
      : proxy(std::make_unique<kobtest::DelayProxy>("tcp://127.0.0.1:" + std::to_string(port), 0)),
        client(std::make_unique<kobbench::Client>(
            std::stoi(proxy->uri().substr(proxy->uri().rfind(':') + 1)), name, kPatientCalls)) {}

  std::unique_ptr<kobtest::DelayProxy> proxy;
  std::unique_ptr<kobbench::Client> client;
  std::atomic<bool> answered{false};
  std::thread call;
};

// One round: the clients open the category at once and leave; the number
// answered before they left.
int Round(const kobbench::BenchService& service) {
  std::vector<std::unique_ptr<Leaver>> leavers;
  for (int c = 0; c < gClients; ++c)
    leavers.push_back(std::make_unique<Leaver>(service.Port(), service.Name()));
  for (auto& leaver : leavers)
    leaver->call = std::thread([l = leaver.get()] {
      try {
        const Common::SmartPtr<kob::ICategoryVC> category(
            l->client->db->ConnectToCategory(L"large", Declared(), nullptr));
        l->answered = category != nullptr;
      } catch (const std::exception&) {
        // its connection closed first
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(gLeaveAfter));
  int answered = 0;
  for (auto& leaver : leavers) {
    leaver->proxy.reset();
    leaver->call.join();
    answered += leaver->answered;
  }
  return answered;
}

// Once the clients of the category have gone, another database is opened,
// which closes the category's database and clears its element spaces from
// the cache (until then it is refused: one may be open at a time).
void Evict(const kobbench::BenchService& service) {
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(2);
  for (;;) {
    try {
      kobbench::Client other(service.Port(), service.Name() + L"_other", kPatientCalls);
      return;
    } catch (const ZUVI::UserException&) {
      if (Clock::now() > deadline) throw std::runtime_error("the category's database stays in use");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

// A new client's opening of the category, in seconds.
double NextOpening(const kobbench::BenchService& service) {
  kobbench::Client next(service.Port(), service.Name(), kPatientCalls);
  const Clock::time_point start = Clock::now();
  const Common::SmartPtr<kob::ICategoryVC> category(
      next.db->ConnectToCategory(L"large", Declared(), nullptr));
  if (!category) throw std::runtime_error("the next client was not served");
  return kobbench::Since(start);
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  if (argc > 1) gLabels = std::max(1, std::atoi(argv[1]));
  if (argc > 2) gRounds = std::max(1, std::atoi(argv[2]));
  if (argc > 3) gClients = std::max(1, std::atoi(argv[3]));
  if (argc > 4) gLeaveAfter = std::max(0.0, std::atof(argv[4]));
  kobbench::PrintLoad("before");
  try {
    kobbench::BenchService service("", "<MaxOpenDatabases>1</MaxOpenDatabases>");
    const Clock::time_point start = Clock::now();
    Fill(service);
    std::printf("SQLite: 2 element spaces of %d labels of %d characters labelled in %.1f s\n",
                gLabels, kLabelLength, kobbench::Since(start));
    std::printf("%6s %8s %22s %16s\n", "round", "clients", "answered before leave",
                "next opening (s)");
    for (int round = 1; round <= gRounds; ++round) {
      Evict(service);
      const int answered = Round(service);
      std::printf("%6d %8d %22d %16.2f\n", round, gClients, answered, NextOpening(service));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kobservice_leavingopenings_bench: %s\n", e.what());
    return 1;
  }
  kobbench::PrintLoad("after");
  return 0;
}
