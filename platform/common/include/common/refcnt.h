// Intrusive reference counting for the library's shared objects.
//
// An IRefCnt-derived object starts with the count 0 and deletes itself when
// the count drops from 1 to 0. Owners hold it through Common::SmartPtr (or
// SmartPtrToConst), which adds one reference on acquisition and drops it on
// release. The count is atomic, so references may be taken and dropped from
// any thread; the object itself is not made thread-safe by this.
//
// Derive virtually (`class IFoo : public virtual Common::IRefCnt`) so that an
// object reached through several interfaces carries one count.
#ifndef COMMON_REFCNT_H_
#define COMMON_REFCNT_H_

#include <atomic>

namespace Common {

class IRefCnt {
 public:
  // Adds one reference. Const so that SmartPtrToConst can hold const objects.
  void AddRef() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }

  // Drops one reference; deletes the object when it was the last one. The
  // caller must own the reference it drops.
  void ReleaseRef() const noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  // The current count; only meaningful as a snapshot (tests, diagnostics).
  long RefCount() const noexcept { return count_.load(std::memory_order_acquire); }

 protected:
  IRefCnt() noexcept : count_(0) {}
  // A copy is a new object: it starts without references.
  IRefCnt(const IRefCnt&) noexcept : count_(0) {}
  IRefCnt& operator=(const IRefCnt&) noexcept { return *this; }
  // Out of line (the key function), so the type's RTTI lives in libcommon.
  virtual ~IRefCnt();

 private:
  mutable std::atomic<long> count_;
};

}  // namespace Common

#endif  // COMMON_REFCNT_H_
