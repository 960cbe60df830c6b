// Holders of one counted reference to an IRefCnt-derived object.
//
// SmartPtr<T> holds a T*, SmartPtrToConst<T> a const T*. Taking a pointer
// (construction, assignment, copy) adds a reference; destruction, reset and
// reassignment drop it. Since new objects start with the count 0, wrapping a
// freshly made object in a SmartPtr gives it its first reference. Use the
// AdoptRef tag for a pointer whose reference the caller already owns.
//
// A single SmartPtr is not safe for concurrent modification; different
// SmartPtrs to the same object are (the count is atomic).
#ifndef COMMON_SMARTPTR_H_
#define COMMON_SMARTPTR_H_

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "common/refcnt.h"

namespace Common {

// Tag: take over a reference the caller already owns instead of adding one.
struct AdoptRefTag {};
inline constexpr AdoptRefTag AdoptRef{};

namespace internal {

// The shared implementation; P is T* or const T*.
template <typename T, typename P>
class RefHolder {
 public:
  RefHolder() noexcept : ptr_(nullptr) {}
  RefHolder(std::nullptr_t) noexcept : ptr_(nullptr) {}
  RefHolder(P p) noexcept : ptr_(p) { Acquire(); }
  RefHolder(P p, AdoptRefTag) noexcept : ptr_(p) {}
  RefHolder(const RefHolder& other) noexcept : ptr_(other.ptr_) { Acquire(); }
  RefHolder(RefHolder&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ~RefHolder() { Drop(); }

  RefHolder& operator=(const RefHolder& other) noexcept {
    Assign(other.ptr_);
    return *this;
  }
  RefHolder& operator=(RefHolder&& other) noexcept {
    if (this != &other) {
      P old = ptr_;
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
      if (old != nullptr) old->ReleaseRef();
    }
    return *this;
  }
  RefHolder& operator=(P p) noexcept {
    Assign(p);
    return *this;
  }
  RefHolder& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  P get() const noexcept { return ptr_; }
  P operator->() const noexcept { return ptr_; }
  std::add_lvalue_reference_t<std::remove_pointer_t<P>> operator*() const noexcept { return *ptr_; }
  // Implicit, so a holder can be passed where a plain pointer is expected and
  // tested like one. The pointer carries no reference of its own.
  operator P() const noexcept { return ptr_; }

  // Drops the held reference (if any) and becomes null.
  void reset() noexcept { Assign(nullptr); }

  // Gives up the held reference without dropping it: the caller now owns it
  // and must drop it later (ReleaseRef or a SmartPtr built with AdoptRef).
  P detach() noexcept {
    P p = ptr_;
    ptr_ = nullptr;
    return p;
  }

  void swap(RefHolder& other) noexcept { std::swap(ptr_, other.ptr_); }

 private:
  void Acquire() noexcept {
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  void Drop() noexcept {
    if (ptr_ != nullptr) ptr_->ReleaseRef();
  }
  // Adds the new reference before dropping the old one, so assigning a
  // pointer to the object already held (or one it owns) is safe.
  void Assign(P p) noexcept {
    if (p != nullptr) p->AddRef();
    P old = ptr_;
    ptr_ = p;
    if (old != nullptr) old->ReleaseRef();
  }

  P ptr_;
};

}  // namespace internal

template <typename T>
class SmartPtr : public internal::RefHolder<T, T*> {
  using Base = internal::RefHolder<T, T*>;

 public:
  using element_type = T;
  using Base::Base;
  using Base::operator=;
  SmartPtr() noexcept = default;
  SmartPtr(const SmartPtr&) noexcept = default;
  SmartPtr(SmartPtr&&) noexcept = default;
  SmartPtr& operator=(const SmartPtr&) noexcept = default;
  SmartPtr& operator=(SmartPtr&&) noexcept = default;

  // From a holder of a derived type (U* converts to T*).
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPtr(const SmartPtr<U>& other) noexcept : Base(static_cast<T*>(other.get())) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPtr& operator=(const SmartPtr<U>& other) noexcept {
    Base::operator=(static_cast<T*>(other.get()));
    return *this;
  }
};

template <typename T>
class SmartPtrToConst : public internal::RefHolder<T, const T*> {
  using Base = internal::RefHolder<T, const T*>;

 public:
  using element_type = const T;
  using Base::Base;
  using Base::operator=;
  SmartPtrToConst() noexcept = default;
  SmartPtrToConst(const SmartPtrToConst&) noexcept = default;
  SmartPtrToConst(SmartPtrToConst&&) noexcept = default;
  SmartPtrToConst& operator=(const SmartPtrToConst&) noexcept = default;
  SmartPtrToConst& operator=(SmartPtrToConst&&) noexcept = default;

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<const U*, const T*>>>
  SmartPtrToConst(const SmartPtr<U>& other) noexcept : Base(static_cast<const T*>(other.get())) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<const U*, const T*>>>
  SmartPtrToConst(const SmartPtrToConst<U>& other) noexcept
      : Base(static_cast<const T*>(other.get())) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<const U*, const T*>>>
  SmartPtrToConst& operator=(const SmartPtr<U>& other) noexcept {
    Base::operator=(static_cast<const T*>(other.get()));
    return *this;
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<const U*, const T*>>>
  SmartPtrToConst& operator=(const SmartPtrToConst<U>& other) noexcept {
    Base::operator=(static_cast<const T*>(other.get()));
    return *this;
  }
};

}  // namespace Common

namespace std {
template <typename T>
struct hash<Common::SmartPtr<T>> {
  size_t operator()(const Common::SmartPtr<T>& p) const noexcept { return hash<T*>()(p.get()); }
};
template <typename T>
struct hash<Common::SmartPtrToConst<T>> {
  size_t operator()(const Common::SmartPtrToConst<T>& p) const noexcept {
    return hash<const T*>()(p.get());
  }
};
}  // namespace std

#endif  // COMMON_SMARTPTR_H_
