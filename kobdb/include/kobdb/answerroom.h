// kobdb::AnswerRoom: the bytes on the wire that the rows of one answer may
// take (a change set of a pull, a value log), as the reads that fill it
// take them, row by row; and kobdb::HeldRow, the row a pull's query read
// that did not fit, which goes first into the next change set.
//
// The room measures rows with the answer's kob::WireBytes. Several reads
// may fill one room at once, each on a thread of its own: Take is atomic, so
// the rows they add together never pass its size, and a row that does not
// fit takes nothing.
//
// A HeldRow belongs to one query (one element space or identifier of one
// pull): the read that held it back leaves the row current on its command,
// unread by anyone else, and the next read of that query takes it first,
// without asking a room: whoever starts that read has taken its bytes
// (heldBytes) already.
#ifndef KOBDB_ANSWERROOM_H_
#define KOBDB_ANSWERROOM_H_

#include <atomic>
#include <cstddef>

#include "kobinterface/wirebytes.h"

namespace kobdb {

class AnswerRoom {
 public:
  AnswerRoom(const kob::WireBytes& wire, std::size_t size) : wire_(wire), size_(size) {}
  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;

  const kob::WireBytes& Wire() const { return wire_; }
  std::size_t Size() const { return size_; }
  std::size_t Taken() const { return taken_.load(std::memory_order_relaxed); }
  // Takes `bytes` when they fit beside what is taken; false, taking
  // nothing, when they do not (and from then on Refused is true).
  bool Take(std::size_t bytes) {
    std::size_t taken = taken_.load(std::memory_order_relaxed);
    do {
      if (bytes > size_ - taken) {
        refused_.store(true, std::memory_order_relaxed);
        return false;
      }
    } while (!taken_.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
    return true;
  }
  // Whether a Take failed: the answer is full.
  bool Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  const kob::WireBytes wire_;
  const std::size_t size_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<bool> refused_{false};
};

struct HeldRow {
  bool held = false;
  std::size_t bytes = 0;  // what the row takes in the room
};

}  // namespace kobdb

#endif  // KOBDB_ANSWERROOM_H_
