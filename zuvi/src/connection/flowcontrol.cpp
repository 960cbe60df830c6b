// ZUVI::FlowControl: per-connection bounds, the reading they allow, and the
// connection's part in the process's memory budget.
#include "connection/flowcontrol.h"

#include <algorithm>

namespace ZUVI {

// The credit of one received packet: returned when the last copy of its
// dispatch entry goes.
class FlowControl::Credit : public DispatchCredit {
 public:
  Credit(FlowControl* owner, std::size_t size, Common::Time begun)
      : flow(owner), bytes(size), begun(begun) {}
  bool abandoned() const override { return flow->isClosed(); }
  void started() override {
    if (running) return;
    running = true;
    flow->inRunning.fetch_add(1);
  }
  bool reserve(std::string& refusal) override {
    const std::size_t wanted = MemoryBudget::callRoom(bytes);
    const std::size_t limit = flow->settings.budget;
    large = wanted >= MemoryBudget::kSmallCallRoom;
    const bool first = flow->callsFirst.load(std::memory_order_relaxed);
    switch (flow->budget.takeCall(bytes, wanted, limit, flow->waitLeftMs(begun), first)) {
      case MemoryBudget::CallRoom::kTaken: room = wanted; return true;
      case MemoryBudget::CallRoom::kTooLarge:
        refusal = "a call of " + std::to_string(bytes) + " bytes needs " +
                  std::to_string(bytes + wanted) + " bytes in service, more than the peer " +
                  "memory budget of " + std::to_string(limit) + " bytes";
        return false;
      case MemoryBudget::CallRoom::kNoRoom: break;
    }
    refusal = "no room for a call of " + std::to_string(bytes) + " bytes (" +
              std::to_string(bytes + wanted) + " bytes in service) in the peer memory budget of " +
              std::to_string(limit) + " bytes, held by other calls and messages; try again later";
    return false;
  }
  std::int64_t answerBy() const override { return flow->answerBy(begun); }
  bool first() const override { return flow->callsFirst.load(std::memory_order_relaxed); }
  std::int64_t heldUntil() const override {
    // A closed connection's calls are dropped when a thread comes to them,
    // not kept (with their messages' room) until the hold ends.
    if (flow->isClosed()) return 0;
    return flow->largeHeldUntil.load(std::memory_order_relaxed);
  }
  bool grow(std::size_t made, std::string& refusal) override {
    decoded += made;
    // What its arguments make, twice (the values, and a copy of them that
    // its method may make), beyond what reserve took for them.
    const std::size_t wanted = MemoryBudget::argumentRoom(decoded);
    const std::size_t covered = MemoryBudget::argumentRoom(bytes) + grown;
    if (wanted <= covered) return true;
    const std::size_t more = wanted - covered;
    const std::size_t limit = flow->settings.budget;
    switch (flow->budget.takeMore(bytes + room, more, large, limit, flow->waitLeftMs(begun))) {
      case MemoryBudget::CallRoom::kTaken:
        room += more;
        grown += more;
        return true;
      case MemoryBudget::CallRoom::kTooLarge:
        refusal = "a call of " + std::to_string(bytes) + " bytes whose arguments make " +
                  std::to_string(decoded) + " bytes decoded needs " +
                  std::to_string(bytes + room + more) + " bytes in service, more than the " +
                  "peer memory budget of " + std::to_string(limit) + " bytes";
        return false;
      case MemoryBudget::CallRoom::kNoRoom: break;
    }
    refusal = "no room for the decoded arguments of a call of " + std::to_string(bytes) +
              " bytes (" + std::to_string(bytes + room + more) + " bytes in service) in the " +
              "peer memory budget of " + std::to_string(limit) + " bytes, held by other calls " +
              "and messages; try again later";
    return false;
  }

 protected:
  ~Credit() override {
    flow->release(bytes, running);
    if (room != 0) flow->budget.releaseCall(room, large);
  }

 private:
  Common::SmartPtr<FlowControl> flow;
  std::size_t bytes;
  Common::Time begun;       // its message's first byte
  std::size_t room = 0;     // taken in the budget for the call in service
  std::size_t decoded = 0;  // what its arguments made, as they said (grow)
  std::size_t grown = 0;    // of room, taken for them beyond reserve's
  bool large = false;       // it waited for its room, and holds it as a large call
  bool running = false;     // the thread that runs the call's
};

FlowControl::FlowControl(net::IChannel* netChannel, const Settings& given, MemoryBudget& shared)
    : settings(given), budget(shared), channel(netChannel) {
  budget.enter(this, settings.budget);
}

FlowControl::~FlowControl() { budget.leave(this); }

Common::SmartPtr<DispatchCredit> FlowControl::admit(std::size_t bytes) {
  inPackets.fetch_add(1);
  inBytes.fetch_add(bytes);
  if (bytes >= kLargeCall) largeIn(bytes);
  // What the message counted while it arrived now counts for the call.
  const std::size_t counted = messageCharge.exchange(0);
  if (counted < bytes) {
    budget.charge(bytes - counted, settings.budget);
  } else if (counted > bytes) {
    budget.discharge(counted - bytes);
  }
  // Its caller's wait is reckoned from its message's first byte, as the
  // caller's clock runs from its sending (one read whole in one go began
  // now).
  const Common::Time begun = messageBegun != 0 ? messageBegun : Common::Time::Now();
  resetMessage();
  return new Credit(this, bytes, begun);
}

std::int64_t FlowControl::answerBy(Common::Time begun) const {
  if (settings.patienceMs <= 0) return 0;
  return std::int64_t(begun) + std::int64_t(settings.patienceMs) * 10 * kAnswerWithinPercent;
}

int FlowControl::waitLeftMs(Common::Time begun) const {
  const std::int64_t by = answerBy(begun);
  if (by == 0) return settings.patienceMs;
  const std::int64_t left = (by - std::int64_t(Common::Time::Now())) / 1000;
  return int(std::max<std::int64_t>(kLeastWaitMs, left));
}

void FlowControl::release(std::size_t bytes, bool started) {
  if (bytes >= kLargeCall) largeOut(bytes);
  if (started) inRunning.fetch_sub(1);
  inPackets.fetch_sub(1);
  inBytes.fetch_sub(bytes);
  budget.discharge(bytes);
  // Reading resumes at the reactor's next pass; wake it rather than wait
  // for its tick.
  if (held.load() && belowHalf()) {
    Common::SmartPtr<net::IChannel> waking = takeChannel();
    if (waking) waking->refresh();
  }
}

void FlowControl::queued(std::size_t bytes) {
  if (outPackets.fetch_add(1) == 0) repliesSince.store(Common::Time::Now());
  outBytes.fetch_add(bytes);
  budget.charge(bytes, settings.budget);
}

void FlowControl::dequeued(std::size_t bytes) {
  // The peer has read a whole packet: the queue moved.
  repliesSince.store(outPackets.fetch_sub(1) == 1 ? 0 : std::int64_t(Common::Time::Now()));
  outBytes.fetch_sub(bytes);
  budget.discharge(bytes);
}

void FlowControl::wrote() {
  if (outPackets.load() != 0) repliesSince.store(Common::Time::Now());
}

std::size_t FlowControl::allowance() const {
  // What is dropped is read in small steps, kept by nobody.
  if (dropping) return kFirstStep;
  if (waiting.load(std::memory_order_acquire) || refused.load() || crowded.load()) return 0;
  // While the process holds more than its budget, a message not read past
  // its header part stops there (one no longer is read whole). Looked at
  // here too, not only on the reactor's pass: many connections read in one
  // pass.
  if (received <= kHeaderPart && (paused.load(std::memory_order_relaxed) || overBudget())) {
    return kHeaderPart - received;
  }
  // Past a bound no step can reach (the receiver refuses a message over
  // its bound, and it may hold the next message's first bytes), or with no
  // bound known: read in small steps, counted as they come.
  if (unbounded) return kFirstStep;
  // Its room, and a byte beyond: a message asks for more room only once
  // its peer has sent more than fits, so that one whose peer stays still
  // at its end is not seen waiting but stalled.
  const std::size_t room = granted.load(std::memory_order_acquire) + kFirstStep + 1;
  return room > received ? room - received : 0;
}

void FlowControl::progress(const IPacketReceiver::Underway& underway) {
  if (dropping) {
    if (underway.dropping) {
      // Any byte of it is a move: it holds nothing, so only a peer that
      // sends nothing for its caller's wait is cut off.
      if (underway.received > dropMovedTo) {
        dropMovedTo = underway.received;
        dropStalledFrom = Common::Time::Now() + dropQuietMicros();
      }
      return;
    }
    // Its end came: what follows is a message of its own.
    dropping = false;
  }
  if (underway.received == 0) {
    // Nothing under way (a message may have ended in the receiver without
    // being taken yet: its packet is admitted next).
    if (received != 0) resetMessage();
    return;
  }
  if (underway.received == received && underway.length == length) return;
  const Common::Time now = Common::Time::Now();
  if (received == 0) {
    messageBegun = now;
    readingMicros = 0;
    movedTo = 0;
    stalledFrom.store(now + MemoryBudget::kRestartMicros);
  }
  received = underway.received;
  length = underway.length;
  // A move is what a peer that keeps sending sends in a moment: a byte
  // now and then is none.
  if (received >= movedTo + MemoryBudget::kLeastMove) {
    movedTo = received;
    stalledFrom.store(now + MemoryBudget::kStallSpanMicros);
  }
  const std::size_t counted = messageCharge.load();
  if (received > counted) {
    // What arrived beyond the first part fills the room lent.
    const std::size_t lentTo = std::min(granted.load(), received - std::min(received, kFirstStep));
    const std::size_t wasFilled = filled.load();
    const std::size_t newlyFilled = lentTo > wasFilled ? lentTo - wasFilled : 0;
    if (newlyFilled != 0) filled.store(lentTo);
    messageCharge.fetch_add(received - counted);
    budget.fill(received - counted, newlyFilled, settings.budget);
  }
  if (unbounded || received <= granted.load() + kFirstStep) return;
  // More than its room is read: the next step, up to all it may take.
  askRoom(length != 0 ? length : underway.most);
}

void FlowControl::askRoom(std::size_t most) {
  const std::size_t room = granted.load() + kFirstStep;
  if (most <= room) {
    unbounded = true;
    return;
  }
  MemoryBudget::Ask ask;
  ask.held = messageCharge.load();
  // The room grows by half while the peer fills it (a first part at least,
  // a mebibyte at most): a peer that sends little is lent little, and what
  // a peer that stops leaves unfilled is at most a third of its room. A
  // message whose length is announced (binary) is read into blocks of
  // kStep that others may have left with their pages: its room ends where
  // a block does, so that what is set aside for it covers what its block
  // may hold.
  const std::size_t window = length != 0
                                 ? MemoryBudget::kStep - (room - kFirstStep) % MemoryBudget::kStep
                                 : std::max(kFirstStep, room / 2);
  ask.bytes = std::min({window, MemoryBudget::kStep, most - room});
  ask.whole = length;
  ask.admitted = granted.load() != 0;
  if (order == 0) order = budget.ticket();
  ask.order = order;
  // Waiting from before the asking: a grant may come on another thread as
  // soon as the budget has queued it.
  waiting.store(true, std::memory_order_release);
  switch (budget.reserve(this, ask, settings.budget)) {
    case MemoryBudget::Reservation::kGranted: break;
    case MemoryBudget::Reservation::kWaiting: waitedForRoom = true; break;
    case MemoryBudget::Reservation::kRefused:
      refused.store(true);
      waiting.store(false, std::memory_order_release);
      break;
    case MemoryBudget::Reservation::kCrowded:
      crowded.store(true);
      waiting.store(false, std::memory_order_release);
      break;
  }
}

Common::SmartPtr<net::IChannel> FlowControl::grant(std::size_t bytes) {
  granted.fetch_add(bytes);
  // Its peer is not to blame for the wait, and is to restart now.
  stalledFrom.store(Common::Time::Now() + MemoryBudget::kRestartMicros);
  waiting.store(false, std::memory_order_release);
  return takeChannel();
}

std::size_t FlowControl::unfilled() const {
  const std::size_t lent = granted.load();
  const std::size_t in = filled.load();
  return lent > in ? lent - in : 0;
}

void FlowControl::abandonMessage(std::size_t readSoFar) {
  // What it counted and was lent goes back, under the budget's lock: no
  // grant comes to it afterwards.
  budget.withdraw(this);
  resetMessage();
  refused.store(false);
  crowded.store(false);
  dropping = true;
  dropBegun = Common::Time::Now();
  // What was read before is no move of the rest: the rest has its quiet
  // span from now.
  dropMovedTo = readSoFar;
  dropStalledFrom = dropBegun + dropQuietMicros();
}

std::int64_t FlowControl::dropQuietMicros() const {
  return std::max(std::int64_t(settings.patienceMs) * 1000, MemoryBudget::kRestartMicros);
}

bool FlowControl::dropOverran() const {
  return dropping && settings.deadlineMs > 0 &&
         Common::Time::Now() - dropBegun > std::int64_t(settings.deadlineMs) * 1000;
}

void FlowControl::resetMessage() {
  const std::size_t lent = granted.exchange(0);
  const std::size_t in = filled.exchange(0);
  if (lent != 0) budget.settle(this, lent > in ? lent - in : 0);
  received = 0;
  length = 0;
  unbounded = false;
  unletTold = false;
  order = 0;
  messageBegun = 0;
  readingMicros = 0;
  waitedForRoom = false;
  stalledFrom.store(0);
}

void FlowControl::largeIn(std::size_t bytes) {
  Common::ScopedLock guard(lock);
  largeCalls.insert(bytes);
  excused.store(*largeCalls.rbegin());
}

void FlowControl::largeOut(std::size_t bytes) {
  Common::ScopedLock guard(lock);
  largeCalls.erase(largeCalls.find(bytes));
  excused.store(largeCalls.empty() ? 0 : *largeCalls.rbegin());
}

std::size_t FlowControl::boundBytes() const {
  const std::size_t excusedBytes = excused.load();
  const std::size_t bytes = inBytes.load();
  return bytes > excusedBytes ? bytes - excusedBytes : 0;
}

bool FlowControl::atBound() const {
  return inPackets.load() >= settings.inbound.packets || boundBytes() >= settings.inbound.bytes ||
         outPackets.load() >= settings.queued.packets || outBytes.load() >= settings.queued.bytes;
}

bool FlowControl::belowHalf() const {
  return inPackets.load() <= settings.inbound.packets / 2 &&
         boundBytes() <= settings.inbound.bytes / 2 &&
         outPackets.load() <= settings.queued.packets / 2 &&
         outBytes.load() <= settings.queued.bytes / 2;
}

bool FlowControl::late(bool counting, Common::Time now) {
  const std::int64_t read = now - messageBegun;
  if (counting) readingMicros += lastCheck != 0 ? std::min<std::int64_t>(now - lastCheck, read) : read;
  lastCheck = now;
  return settings.deadlineMs > 0 && readingMicros > std::int64_t(settings.deadlineMs) * 1000;
}

FlowControl::Reading FlowControl::check() {
  if (refused.load()) return Reading::kRefused;
  if (crowded.load()) return Reading::kCrowded;
  budget.enforce(settings.budget);
  if (evicted.load()) {
    if (displaced.load()) return Reading::kDisplaced;
    return stalled.load() ? Reading::kStalled : Reading::kEvicted;
  }
  if (dropping) {
    // A drop has its own deadline and must keep moving.
    lastCounted = false;
    lastCheck = 0;
    const Common::Time now = Common::Time::Now();
    lookAtReplies(now);
    dropLooks.look(dropStalledFrom, now);
    const bool overrun =
        settings.deadlineMs > 0 && now - dropBegun > std::int64_t(settings.deadlineMs) * 1000;
    return overrun || dropLooks.confirmed(dropStalledFrom) ? Reading::kLate : Reading::kOn;
  }
  // The clock is read only while a clock runs: held, or a message under way.
  const bool wasCounted = lastCounted;
  lastCounted = false;
  if (waiting.load(std::memory_order_acquire)) return keptWaiting(wasCounted);
  // While the process holds more than its budget, a message not read past
  // its header part waits there, as one waiting for room does (one read
  // further reads on to the end of its first part, as it began); its peer
  // is to restart once it may go on.
  const bool over = received <= kHeaderPart && overBudget();
  if (paused.exchange(over, std::memory_order_relaxed) && !over && stalledFrom.load() != 0) {
    stalledFrom.store(Common::Time::Now() + MemoryBudget::kRestartMicros);
  }
  if (over && received == kHeaderPart) return keptWaiting(wasCounted);
  bool holding = held.load();
  if (!holding && atBound()) {
    // Held from now: set before the counts are looked at again, so that a
    // credit returned meanwhile either is seen here or sees the hold and
    // wakes the reactor.
    held.store(true);
    holding = true;
    backlogMicros = 0;
  }
  if (holding && belowHalf()) {
    held.store(false);
    holding = false;
    // Its peer was not read meanwhile, and is to restart now.
    if (stalledFrom.load() != 0) {
      stalledFrom.store(Common::Time::Now() + MemoryBudget::kRestartMicros);
    }
  }
  if (holding) {
    const Common::Time now = Common::Time::Now();
    lookAtReplies(now);
    const std::int64_t patience = std::int64_t(settings.patienceMs) * 1000;
    if (patience <= 0) return Reading::kHeld;
    const std::int64_t since = lastCheck != 0 ? now - lastCheck : 0;
    lastCheck = now;
    // Replies the peer does not read.
    const std::int64_t replies = repliesSince.load();
    if (replies != 0 && now - replies > patience) return Reading::kExpired;
    // Calls waiting for threads that the connection's own calls hold. The
    // counts are read one after the other; a call that starts between
    // them is only seen on the next pass.
    const std::size_t running = inRunning.load();
    if (running != 0 && inPackets.load() > running) backlogMicros += since;
    return backlogMicros > patience ? Reading::kExpired : Reading::kHeld;
  }
  lastCounted = true;
  if (messageBegun == 0) {
    lastCheck = 0;
    if (repliesSince.load() != 0) lookAtReplies(Common::Time::Now());
    return Reading::kOn;
  }
  // The message's clock runs while it is read, from its first byte.
  const Common::Time now = Common::Time::Now();
  lookAtReplies(now);
  messageLooks.look(stalledFrom.load(), now);
  if (!late(wasCounted, now)) return Reading::kOn;
  return waitedForRoom ? Reading::kOverdue : Reading::kLate;
}

bool FlowControl::overBudget() const { return budget.beyondLimit(settings.budget); }

FlowControl::Reading FlowControl::keptWaiting(bool wasCounted) {
  // The message's clock runs while it waits too; past its deadline there,
  // the budget kept it.
  lastCounted = true;
  waitedForRoom = true;
  const Common::Time now = Common::Time::Now();
  lookAtReplies(now);
  if (late(wasCounted, now)) return Reading::kOverdue;
  // One still kept waiting by the time its caller is to hear: answered.
  const std::int64_t by = answerBy(messageBegun);
  if (!unletTold && by != 0 && now >= by) {
    unletTold = true;
    return Reading::kUnlet;
  }
  return Reading::kHeld;
}

void FlowControl::lookAtReplies(Common::Time now) {
  const std::int64_t replies = repliesSince.load();
  if (replies != 0) repliesLooks.look(replies + MemoryBudget::kStallSpanMicros, now);
}

std::int64_t FlowControl::stalledSince() const {
  // Only what waits on the peer: not a message this side does not read,
  // nor one that the reactor has not come back to since its span ran out.
  std::int64_t since = 0;
  const std::int64_t moved = stalledFrom.load();
  if (moved != 0 && !held.load() && !waiting.load() && !paused.load() &&
      messageLooks.confirmed(moved)) {
    since = moved;
  }
  std::int64_t replies = repliesSince.load();
  if (replies != 0) replies += MemoryBudget::kStallSpanMicros;
  if (replies != 0 && repliesLooks.confirmed(replies) && (since == 0 || replies < since)) {
    since = replies;
  }
  return since;
}

std::size_t FlowControl::relief() const {
  return messageCharge.load() + unfilled() + outBytes.load();
}

Common::SmartPtr<net::IChannel> FlowControl::evict() {
  // Called under the budget's lock, as are the grants that end a wait.
  // Without replies waiting, what it is evicted for is its message under
  // way: given up, whether it waited for room or its peer stopped sending.
  const bool messageOnly = outPackets.load() == 0;
  displaced.store(messageOnly && waiting.load());
  stalled.store(messageOnly && !waiting.load());
  evicted.store(true);
  return takeChannel();
}

MemoryBudget::Holder::Surrendered FlowControl::surrender() {
  Surrendered back;
  const std::size_t lent = granted.exchange(0);
  const std::size_t in = filled.exchange(0);
  back.lent = lent > in ? lent - in : 0;
  back.counted = messageCharge.exchange(0);
  waiting.store(false);
  // An eviction is over once what it was for is handed back: under the
  // budget's lock, so that none made meanwhile is lost.
  evicted.store(false);
  displaced.store(false);
  stalled.store(false);
  return back;
}

Common::SmartPtr<net::IChannel> FlowControl::takeChannel() {
  Common::ScopedLock guard(lock);
  return channel;
}

std::string FlowControl::describe() const {
  return std::to_string(inPackets.load()) + " calls (" + std::to_string(inBytes.load()) +
         " bytes) in service, " + std::to_string(outPackets.load()) + " packets (" +
         std::to_string(outBytes.load()) + " bytes) to write";
}

std::string FlowControl::describeMessage() const {
  if (dropping) {
    return "the rest of a message given up, dropped up to byte " + std::to_string(dropMovedTo) +
           " for " + std::to_string((Common::Time::Now() - dropBegun) / 1000) + " ms";
  }
  std::string text = std::to_string(received) + " bytes of a message";
  if (length != 0) text += " of " + std::to_string(length) + " bytes";
  if (granted.load() != 0) {
    text += " (" + std::to_string(granted.load()) + " bytes lent by the budget)";
  }
  if (waiting.load()) text += ", waiting for room";
  if (messageBegun != 0) {
    text += ", read for " + std::to_string(readingMicros / 1000) + " ms";
  }
  return text;
}

void FlowControl::close() {
  closed.store(true, std::memory_order_release);
  budget.leave(this);
  Common::SmartPtr<net::IChannel> dropped;  // let go after the lock
  Common::ScopedLock guard(lock);
  dropped.swap(channel);
}

}  // namespace ZUVI
