// Test support: a served object that stands in front of another one of the
// service and holds the reply of a call that hands back an object, from the
// moment the method has returned until the test lets it go: the window
// between a method's return and the writing of the object's id into its
// reply, widened so that a test can have the caller leave, the sweeper run
// or another client delete in it. The product is not touched: the stand-in
// is activated and registered by name in the service's core, and a client
// reaches it as it reaches the root object ("KOBService"), with the stub of
// the interface of the object behind it.
//
// Threads: the dispatcher thread serving the call waits in the reply; the
// test thread waits for that (AwaitHeld) and lets it go (Release), which it
// does before it drops the stand-in.
#ifndef LIBKOBSERVICE_TESTS_SUPPORT_HELDREPLY_H_
#define LIBKOBSERVICE_TESTS_SUPPORT_HELDREPLY_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/smartptr.h"
#include "zuvi/baseskeletonobject.h"
#include "zuvi/core.h"
#include "zuvi/object.h"

namespace kobservicetest {

class HeldReply : public virtual ZUVI::IObject, public virtual ZUVI::BaseSkeletonObject {
 public:
  // Activated in `core` and registered there as `name`, in front of
  // `target` (an object the core serves; a counted reference is kept).
  static Common::SmartPtr<HeldReply> Serve(ZUVI::ICore* core, const std::string& name,
                                           ZUVI::ISkeletonObject* target);

  // Waits until a reply is held, at the object it names: true, or false
  // once the test's patience ran out.
  bool AwaitHeld();
  // Lets a held reply and every later one go on.
  void Release();
  // Unregisters the name and deactivates the object.
  void Withdraw();

  // The stand-in's part of a served object: calls go to the target, its
  // replies through a holding writer.
  const int& getId() const override { return objectId; }
  void heartbeat() override {}
  bool equals(ZUVI::IObject* other) override { return other == this; }
  const char* getInterfaceName() const override { return target_->getInterfaceName(); }
  int getMethodId(const char* methodName) override { return target_->getMethodId(methodName); }
  void notify(const int& methodId, ZUVI::IPacketExtractor& arguments) override;
  void invoke(const int& methodId, ZUVI::IPacketExtractor& arguments,
              ZUVI::IPacketInserter& result) override;

 protected:
  ~HeldReply() override;

 private:
  class HoldingInserter;
  HeldReply(const std::string& name, ZUVI::ISkeletonObject* target);
  // Called by the holding writer before it writes an object.
  void Hold();

  const Common::SmartPtr<ZUVI::ISkeletonObject> target_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;      // mutex_
  bool released_ = false;  // mutex_
};

// A client's call through a stand-in, on a thread of its own. Ending
// (Finish or the destructor, on every way out of a test) lets the held reply
// go and waits for the call.
class CallThroughHeld {
 public:
  CallThroughHeld(const Common::SmartPtr<HeldReply>& held, std::function<void()> call);
  ~CallThroughHeld() { Finish(); }
  CallThroughHeld(const CallThroughHeld&) = delete;
  CallThroughHeld& operator=(const CallThroughHeld&) = delete;

  // Lets the reply go and waits for the call: whether it ended in a
  // ZUVI::Exception (its caller's connection lost, say).
  bool Finish();

 private:
  Common::SmartPtr<HeldReply> held_;
  bool failed_ = false;  // written by the thread, read after it ended
  std::thread thread_;
};

}  // namespace kobservicetest

#endif  // LIBKOBSERVICE_TESTS_SUPPORT_HELDREPLY_H_
