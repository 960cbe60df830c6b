// Test support: see categoryclient.h.
#include "categoryclient.h"

#include <algorithm>
#include <sstream>

#include "zuvi/exception.h"

namespace kobservicetest {

// Counts the heartbeat and wakes waiters, then blocks while a hold is in force, so a held
// heartbeat is already counted; afterwards it takes one unit of failHeartbeats if any remain and
// throws, so with failHeartbeats = 3 the first three heartbeats throw and the fourth returns.
void RecordingCallback::heartbeat() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++heartbeats_;
    changed_.notify_all();
    // wait releases mutex_ while blocked, so HoldHeartbeats(false) can take it and wake this call.
    changed_.wait(lock, [this] { return !holding_; });
  }
  int failing = failHeartbeats.load();
  // A failed exchange reloads failing; the loop only decrements a positive value, so two
  // concurrent heartbeats never both take the last unit and the count never drops below zero.
  while (failing > 0 && !failHeartbeats.compare_exchange_weak(failing, failing - 1)) {
  }
  // failing still holds the value before the decrement, so the throw happens exactly when a unit
  // was taken.
  if (failing > 0) throw ZUVI::UserException(1, "heartbeat refused by the test", false);
}

void RecordingCallback::NewRevisionNotification(const wchar_t* category, const wchar_t* branch,
                                                const kob::Revision& revision) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the branch and rev numbers of the revision are kept.
    notifications_.push_back({category, branch, revision.branchRev.branch, revision.branchRev.rev});
    // arrivals_ records the order of notifications ('N') and commit results ('C') together, so
    // tests can check which came first.
    arrivals_ += 'N';
  }
  changed_.notify_all();
}

std::vector<Notification> RecordingCallback::AwaitNotifications(std::size_t count,
                                                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for also returns on timeout, so the caller may get fewer than count entries and must
  // check the size; every entry so far is returned.
  changed_.wait_for(lock, timeout, [&] { return notifications_.size() >= count; });
  return notifications_;
}

void RecordingCallback::CommitResult(const wchar_t* changeSetId, const kob::CommitResult& result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commitResults_.push_back({changeSetId, result.errorCode, result.errorMessage,
                              result.revision.branchRev.branch, result.revision.branchRev.rev});
    arrivals_ += 'C';
  }
  changed_.notify_all();
}

std::vector<CommitOutcome> RecordingCallback::AwaitCommitResults(
    std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return commitResults_.size() >= count; });
  return commitResults_;
}

void RecordingCallback::HoldHeartbeats(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the hold makes later heartbeats block after being counted; clearing it and notifying
    // wakes every heartbeat blocked in heartbeat().
    holding_ = hold;
  }
  changed_.notify_all();
}

std::string RecordingCallback::Arrivals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

bool RecordingCallback::AwaitHeartbeats(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The result is the predicate's value: true only if count heartbeats arrived before the timeout.
  return changed_.wait_for(lock, timeout, [&] { return heartbeats_ >= count; });
}

namespace {

std::wstring Number(double value) {
  std::wostringstream text;
  text << value;
  return text.str();
}

}  // namespace

// Element lines read "L space number=label" and value lines "V name tuple value @revision";
// sorting them makes comparisons independent of arrival order.
std::vector<std::wstring> Lines(const std::vector<kob::ChangeSet>& sets) {
  std::vector<std::wstring> lines;
  for (const kob::ChangeSet& set : sets) {
    for (const kob::ElementValues& e : set.elements)
      for (std::size_t k = 0; k < e.elementNumbers.size(); ++k)
        lines.push_back(L"L " + e.elementSpace + L" " + std::to_wstring(e.elementNumbers[k]) +
                        L"=" + e.elementLabels[k]);
    for (const kob::IdentifierValues& v : set.values) {
      const std::size_t dimension = v.id.indices.size();
      // tuples is flat, with dimension entries per row: with two indices, row 1 reads tuples[2]
      // and tuples[3], giving e.g. "5,7".
      for (std::size_t row = 0; row < v.revision.size(); ++row) {
        std::wstring tuple;
        for (std::size_t d = 0; d < dimension; ++d)
          tuple += (d ? L"," : L"") + std::to_wstring(v.tuples[row * dimension + d]);
        std::wstring value;
        // The value comes from whichever array has one entry per row, checked as int, then double,
        // then string; if none matches, the value stays empty.
        if (v.intValues.size() == v.revision.size())
          value = std::to_wstring(v.intValues[row]);
        else if (v.doubleValues.size() == v.revision.size())
          value = Number(v.doubleValues[row]);
        else if (v.stringValues.size() == v.revision.size())
          value = v.stringValues[row];
        lines.push_back(L"V " + v.id.name + L" " + tuple + L" " + value + L" @" +
                        std::to_wstring(v.revision[row]));
      }
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// New labels get temporary numbers -1, -2, … in order, and each value's tuple is its label's
// number: {("a", 1.5), ("b", 2)} gives labels a=-1 and b=-2 and values 1.5 at -1 and 2 at -2.
kob::ChangeSet NewLabelsWithValues(const std::wstring& space, const kob::Identifier& identifier,
                                   const std::vector<std::pair<std::wstring, double>>& values) {
  kob::ChangeSet changes;
  changes.final = true;
  kob::ElementValues labels;
  labels.elementSpace = space;
  kob::IdentifierValues numbers;
  numbers.id = identifier;
  int temporary = 0;
  for (const auto& [label, value] : values) {
    labels.elementLabels.push_back(label);
    labels.elementNumbers.push_back(--temporary);
    numbers.tuples.push_back(temporary);
    numbers.doubleValues.push_back(value);
  }
  changes.elements.push_back(std::move(labels));
  changes.values.push_back(std::move(numbers));
  return changes;
}

kob::BranchRange Range(int branch, int low, int high) {
  kob::BranchRange range;
  range.branch = branch;
  range.revLow = low;
  range.revHigh = high;
  return range;
}

kob::BranchRev At(int branch, int rev) {
  kob::BranchRev at;
  at.branch = branch;
  at.rev = rev;
  return at;
}

kob::SetDomain Domain(const std::wstring& name, const std::wstring& elementSpace, bool isInteger) {
  kob::SetDomain domain;
  domain.name = name;
  domain.elementSpace = elementSpace;
  domain.isInteger = isInteger;
  return domain;
}

// A root set has one index, named after its own element space and running over that same space.
kob::Identifier Set(const std::wstring& space, int order) {
  kob::Identifier set;
  set.name = space;
  set.indices.push_back(Domain(space, space));
  set.datatype = L"integer";
  set.order = order;
  set.isRootSet = true;
  return set;
}

kob::Identifier Indexed(const std::wstring& name, const std::vector<kob::SetDomain>& indices,
                        const std::wstring& datatype, int order) {
  kob::Identifier parameter;
  parameter.name = name;
  parameter.indices = indices;
  parameter.datatype = datatype;
  parameter.order = order;
  return parameter;
}

kob::Identifier Parameter(const std::wstring& name, const std::vector<std::wstring>& spaces,
                          const std::wstring& datatype, int order) {
  std::vector<kob::SetDomain> indices;
  for (const std::wstring& space : spaces)
    indices.push_back(Domain(spaces.size() == 1 ? space : space + L"Index", space));
  return Indexed(name, indices, datatype, order);
}

CategoryClient::CategoryClient(int port, const std::string& encoding, int invocationTimeout)
    : client_(port, encoding, invocationTimeout), callback_(new RecordingCallback) {
  // The callback is activated on the client's core here, so it exists before any category
  // connection hands it to the service.
  client_.Core()->activate(callback_.get(), nullptr, 0);
}

CategoryClient::~CategoryClient() {
  // A ZUVI exception from deactivation is swallowed so the destructor never throws.
  try {
    callback_->deactivate();
  } catch (const ZUVI::Exception&) {
  }
}

}  // namespace kobservicetest
