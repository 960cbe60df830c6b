// ZUVI::ArgumentRoom: what decoding a served call's arguments makes, taken
// from the room its call holds in service as it is made.
//
// A call takes room in the process's memory budget before its method runs
// (DispatchCredit::reserve), for its arguments and its answer, each reckoned
// at its message's size. What arguments take once decoded depends on what
// they are: a text takes four bytes a character as wide text (one in its
// message), a vector of short texts some fifty bytes an element. So the
// encodings' decoders say what they are about to make (take), before they
// make it, on the thread that serves the call; the call's credit counts it
// (DispatchCredit::grow), and takes room for what goes beyond what it
// took. A large call may wait for that room as it waited for its own; one
// that cannot have it is refused (RoomRefused, thrown out of the decoder),
// its caller told why. Outside a served call (a client reading an answer,
// a notification's sender, tests) take does nothing.
//
// The thread's call is set by Scope, on the dispatcher thread around the
// call's dispatch. What is said is added up per thread and passed on in
// steps of kStep; what is left below a step when the call ends is not.
#ifndef ZUVI_SRC_CORE_ARGUMENTROOM_H_
#define ZUVI_SRC_CORE_ARGUMENTROOM_H_

#include <cstddef>
#include <stdexcept>
#include <string>

#include "zuvi/export.h"

namespace ZUVI {

// What a call in service takes as its arguments are decoded: the
// dispatcher's credit of the call (DispatchCredit) implements it.
class ZUVI_EXPORT ArgumentGrowth {
 public:
  // Its arguments make `decoded` bytes more: takes room for them. False
  // when the call is refused, with what to tell its caller in `refusal`.
  virtual bool grow(std::size_t decoded, std::string& refusal) = 0;

 protected:
  virtual ~ArgumentGrowth() = default;
};

// The call in service cannot have room for what its arguments make: its
// text is what the caller is told.
class ZUVI_EXPORT RoomRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~RoomRefused() override;
};

class ZUVI_EXPORT ArgumentRoom {
 public:
  static constexpr std::size_t kStep = 64u << 10;

  // Decoding on this thread is about to make `bytes`; throws RoomRefused
  // when the call it serves cannot have room for them.
  static void take(std::size_t bytes);

  // Binds the calling thread's decoding to `credit` (null: none) while it
  // lives.
  class ZUVI_EXPORT Scope {
   public:
    explicit Scope(ArgumentGrowth* credit);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ArgumentGrowth* outer;
    std::size_t outerPending;
  };
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_ARGUMENTROOM_H_
