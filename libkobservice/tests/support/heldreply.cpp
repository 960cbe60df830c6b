// Test support: see heldreply.h.
#include "heldreply.h"

#include <utility>

#include "testing/eventually.h"
#include "zuvi/exception.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/packetinserter.h"

namespace kobservicetest {

// Writes the reply into the real one, but waits in HeldReply::Hold before it
// writes an object.
class HeldReply::HoldingInserter : public ZUVI::IPacketInserter {
 public:
  // Forwards every call to the real inserter unchanged; only insertObject first passes through the
  // owner's Hold.
  HoldingInserter(HeldReply& owner, ZUVI::IPacketInserter& out) : owner_(owner), out_(out) {}

  void insertObject(const int& index, ZUVI::IObject* object) override {
    // The reply stops here, before an object is written, until Release; since released_ is never
    // reset, later objects pass at once.
    owner_.Hold();
    out_.insertObject(index, object);
  }

  // The remaining methods forward without holding.
  ZUVI::IPacket* getPacket() override { return out_.getPacket(); }
  void pushFieldNames(ZUVI::FieldNames names) override { out_.pushFieldNames(names); }
  void popFieldNames() override { out_.popFieldNames(); }
  void insertWString(const int& i, const std::wstring& v) override { out_.insertWString(i, v); }
  void insertString(const int& i, const std::string& v) override { out_.insertString(i, v); }
  void insertBool(const int& i, const bool& v) override { out_.insertBool(i, v); }
  void insertByte(const int& i, const std::uint8_t& v) override { out_.insertByte(i, v); }
  void insertShort(const int& i, const std::int16_t& v) override { out_.insertShort(i, v); }
  void insertInt(const int& i, const std::int32_t& v) override { out_.insertInt(i, v); }
  void insertLong(const int& i, const std::int64_t& v) override { out_.insertLong(i, v); }
  void insertFloat(const int& i, const float& v) override { out_.insertFloat(i, v); }
  void insertDouble(const int& i, const double& v) override { out_.insertDouble(i, v); }
  void insertRecord(const int& i, const ZUVI::IRecord& v) override { out_.insertRecord(i, v); }
  void insertAny(const int& i, const ZUVI::AnyW& v) override { out_.insertAny(i, v); }
  void insertAny(const int& i, const ZUVI::AnyA& v) override { out_.insertAny(i, v); }
  void insertWStringVector(const int& i, const std::vector<std::wstring>& v) override {
    out_.insertWStringVector(i, v);
  }
  void insertStringVector(const int& i, const std::vector<std::string>& v) override {
    out_.insertStringVector(i, v);
  }
  void insertBoolVector(const int& i, const std::vector<bool>& v) override {
    out_.insertBoolVector(i, v);
  }
  void insertByteVector(const int& i, const std::vector<std::uint8_t>& v) override {
    out_.insertByteVector(i, v);
  }
  void insertShortVector(const int& i, const std::vector<std::int16_t>& v) override {
    out_.insertShortVector(i, v);
  }
  void insertIntVector(const int& i, const std::vector<std::int32_t>& v) override {
    out_.insertIntVector(i, v);
  }
  void insertLongVector(const int& i, const std::vector<std::int64_t>& v) override {
    out_.insertLongVector(i, v);
  }
  void insertFloatVector(const int& i, const std::vector<float>& v) override {
    out_.insertFloatVector(i, v);
  }
  void insertDoubleVector(const int& i, const std::vector<double>& v) override {
    out_.insertDoubleVector(i, v);
  }
  void insertAnyWVector(const int& i, const std::vector<ZUVI::AnyW>& v) override {
    out_.insertAnyWVector(i, v);
  }
  void insertAnyAVector(const int& i, const std::vector<ZUVI::AnyA>& v) override {
    out_.insertAnyAVector(i, v);
  }
  void beginRecordSequence(const int& i, const std::uint64_t& count) override {
    out_.beginRecordSequence(i, count);
  }
  void nextRecord(const ZUVI::IRecord& record) override { out_.nextRecord(record); }

 private:
  HeldReply& owner_;
  ZUVI::IPacketInserter& out_;
};

Common::SmartPtr<HeldReply> HeldReply::Serve(ZUVI::ICore* core, const std::string& name,
                                             ZUVI::ISkeletonObject* target) {
  // Activated in core and registered under name so that clients can reach it by that name; the
  // calls it receives go on to target.
  Common::SmartPtr<HeldReply> made(new HeldReply(name, target));
  core->activate(made.get(), nullptr, 0);
  core->getObjectRegistrar()->registerObject(name.c_str(), made.get());
  return made;
}

HeldReply::HeldReply(const std::string& name, ZUVI::ISkeletonObject* target)
    : target_(target), name_(name) {}

HeldReply::~HeldReply() = default;

void HeldReply::Withdraw() {
  // Unregisters only while it has a core, then deactivates.
  if (core) core->getObjectRegistrar()->unregisterObject(name_.c_str());
  deactivate();
}

void HeldReply::notify(const int& methodId, ZUVI::IPacketExtractor& arguments) {
  // One-way calls go straight to the target and are never held.
  target_->notify(methodId, arguments);
}

void HeldReply::invoke(const int& methodId, ZUVI::IPacketExtractor& arguments,
                       ZUVI::IPacketInserter& result) {
  // The holding wrapper lives only for this call; the target writes its reply through it into
  // result.
  HoldingInserter holding(*this, result);
  target_->invoke(methodId, arguments, holding);
}

void HeldReply::Hold() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Marks the hold and wakes AwaitHeld before waiting, so a test can see that a reply is parked.
  held_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return released_; });
}

bool HeldReply::AwaitHeld() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false when no reply reached an object within kobtest::kPatience.
  return changed_.wait_for(lock, kobtest::kPatience, [this] { return held_; });
}

void HeldReply::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Frees the current Hold and every later one.
  released_ = true;
  changed_.notify_all();
}

CallThroughHeld::CallThroughHeld(const Common::SmartPtr<HeldReply>& held,
                                 std::function<void()> call)
    : held_(held), thread_([this, run = std::move(call)] {
        try {
          run();
        } catch (const ZUVI::Exception&) {
          failed_ = true;
        }
      }) {}

bool CallThroughHeld::Finish() {
  // Releases first, because the call's thread may be blocked in Hold and the join would otherwise
  // never return; failed_ is read only after the join.
  held_->Release();
  if (thread_.joinable()) thread_.join();
  return failed_;
}

}  // namespace kobservicetest
