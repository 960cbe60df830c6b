// ZUVI::ArgumentRoom: the thread's call in service and what its decoding
// has said it makes.
#include "core/argumentroom.h"

#include <string>

namespace ZUVI {

namespace {

thread_local ArgumentGrowth* current = nullptr;
thread_local std::size_t pending = 0;  // said and not passed on yet

}  // namespace

RoomRefused::~RoomRefused() = default;

void ArgumentRoom::take(std::size_t bytes) {
  if (current == nullptr) return;
  pending += bytes;
  if (pending < kStep) return;
  const std::size_t passed = pending;
  pending = 0;
  std::string refusal;
  if (!current->grow(passed, refusal)) throw RoomRefused(refusal);
}

ArgumentRoom::Scope::Scope(ArgumentGrowth* credit) : outer(current), outerPending(pending) {
  current = credit;
  pending = 0;
}

ArgumentRoom::Scope::~Scope() {
  current = outer;
  pending = outerPending;
}

}  // namespace ZUVI
