// The recording inserter and the replaying extractor.
#include "recordingcursors.h"

#include <stdexcept>

namespace zuvitest {

namespace {

// The name of `index` in `table`, "" when the index lies outside it.
std::string nameAt(ZUVI::FieldNames table, int index) {
  // Push, pop and NextRecord entries use index -1. Together with an empty stack of tables, that
  // gives them the name "".
  if (table == nullptr || index < 0) return "";
  // Scanning stops at a null or empty name. With {"id", "name", ""}, index 1 gives "name" and
  // index 2 gives "".
  for (int i = 0; table[i] != nullptr && table[i][0] != '\0'; ++i) {
    if (i == index) return table[i];
  }
  return "";
}

}  // namespace

// Each entry keeps the kind, the index, the name resolved against the innermost pushed table, and
// the value stored in std::any.
void RecordingInserter::add(const char* kind, int index, std::any value) {
  entries_.push_back(Entry{kind, index, nameAt(tables_.empty() ? nullptr : tables_.back(), index),
                           std::move(value)});
}

// The push entry is added before the table goes on the stack, so its name is looked up in the
// enclosing table.
void RecordingInserter::pushFieldNames(ZUVI::FieldNames fieldNames) {
  add("push", -1, fieldNames);
  tables_.push_back(fieldNames);
}

void RecordingInserter::popFieldNames() {
  // The table is popped before the pop entry is added, matching the order push uses.
  if (tables_.empty()) throw std::runtime_error("popFieldNames without a matching push");
  tables_.pop_back();
  add("pop", -1, {});
}

void RecordingInserter::insertRecord(const int& index, const ZUVI::IRecord& value) {
  // The Record entry comes before the nested store's own push, and extractRecord takes the two
  // entries in that same order.
  add("Record", index, {});
  value.store(*this);
}

void RecordingInserter::beginRecordSequence(const int& index, const std::uint64_t& count) {
  // The count is stored as std::uint64_t, and beginRecordSequence reads it back as exactly that
  // type, which std::any_cast requires.
  add("Sequence", index, count);
}

void RecordingInserter::nextRecord(const ZUVI::IRecord& record) {
  add("NextRecord", -1, {});
  record.store(*this);
}

// Push and pop entries are left out, so a test sees lines such as "Int id" or "Record inner".
std::vector<std::string> RecordingInserter::fields() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (e.kind != "push" && e.kind != "pop") out.push_back(e.kind + " " + e.field);
  }
  return out;
}

// next_ moves forward only when the entry matches, so a mismatch leaves the position on the
// offending entry.
const Entry& RecordingExtractor::take(const char* kind, int index) {
  if (next_ >= entries_.size()) {
    throw std::runtime_error(std::string("read ") + kind + " past the end of the recording");
  }
  const Entry& e = entries_[next_];
  if (e.kind != kind || e.index != index) {
    throw std::runtime_error(std::string("read ") + kind + " at " + std::to_string(index) +
                             ", recorded " + e.kind + " at " + std::to_string(e.index));
  }
  ++next_;
  return e;
}

template <class T>
void RecordingExtractor::read(const char* kind, int index, T& value) {
  // The kind has already matched, so the only way any_cast throws std::bad_any_cast here is if the
  // stored value has another type.
  value = std::any_cast<const T&>(take(kind, index).value);
}

// Tables match when they hold the same names: what an encoding carries are
// the names, so two distinct empty tables (say, a heartbeat sent by the
// library and the skeleton's own) are the same table.
static bool sameNames(ZUVI::FieldNames a, ZUVI::FieldNames b) {
  // The same pointer, both null included, counts as a match without looking at the names.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // The names are compared one by one up to the empty terminator. A table that ends early fails
  // the comparison as soon as its "" meets a name in the other.
  for (;; ++a, ++b) {
    if (std::string(*a) != *b) return false;
    if (**a == '\0') return true;
  }
}

void RecordingExtractor::pushFieldNames(ZUVI::FieldNames fieldNames) {
  const Entry& e = take("push", -1);
  // The recorded table is compared by its names, not its address, so a copy of the same table
  // still matches.
  if (!sameNames(std::any_cast<ZUVI::FieldNames>(e.value), fieldNames)) {
    throw std::runtime_error("pushFieldNames with another table than recorded");
  }
}

void RecordingExtractor::popFieldNames() { take("pop", -1); }

void RecordingExtractor::extractRecord(const int& index, ZUVI::IRecord& value) {
  take("Record", index);
  value.load(*this);
}

void RecordingExtractor::beginRecordSequence(const int& index, std::uint64_t& count) {
  read("Sequence", index, count);
}

void RecordingExtractor::nextRecord(ZUVI::IRecord& record) {
  take("NextRecord", -1);
  record.load(*this);
}

// One insert and one extract operation per value kind.
#define ZUVI_RECORDED_KIND(Name, Type)                                        \
  void RecordingInserter::insert##Name(const int& index, const Type& value) { \
    add(#Name, index, value);                                                 \
  }                                                                           \
  void RecordingExtractor::extract##Name(const int& index, Type& value) {     \
    read(#Name, index, value);                                                \
  }

// The kind string comes from Name in both the insert and the extract function, so a field stored
// as Int can only be read as Int.
ZUVI_RECORDED_KIND(WString, std::wstring)
ZUVI_RECORDED_KIND(String, std::string)
ZUVI_RECORDED_KIND(Bool, bool)
ZUVI_RECORDED_KIND(Byte, std::uint8_t)
ZUVI_RECORDED_KIND(Short, std::int16_t)
ZUVI_RECORDED_KIND(Int, std::int32_t)
ZUVI_RECORDED_KIND(Long, std::int64_t)
ZUVI_RECORDED_KIND(Float, float)
ZUVI_RECORDED_KIND(Double, double)
ZUVI_RECORDED_KIND(WStringVector, std::vector<std::wstring>)
ZUVI_RECORDED_KIND(StringVector, std::vector<std::string>)
ZUVI_RECORDED_KIND(BoolVector, std::vector<bool>)
ZUVI_RECORDED_KIND(ByteVector, std::vector<std::uint8_t>)
ZUVI_RECORDED_KIND(ShortVector, std::vector<std::int16_t>)
ZUVI_RECORDED_KIND(IntVector, std::vector<std::int32_t>)
ZUVI_RECORDED_KIND(LongVector, std::vector<std::int64_t>)
ZUVI_RECORDED_KIND(FloatVector, std::vector<float>)
ZUVI_RECORDED_KIND(DoubleVector, std::vector<double>)
ZUVI_RECORDED_KIND(AnyWVector, std::vector<ZUVI::AnyW>)
ZUVI_RECORDED_KIND(AnyAVector, std::vector<ZUVI::AnyA>)

void RecordingInserter::insertAny(const int& index, const ZUVI::AnyW& value) {
  // The two Any overloads record different kinds, AnyW and AnyA, so that a value cannot be
  // replayed into the other type.
  add("AnyW", index, value);
}
void RecordingInserter::insertAny(const int& index, const ZUVI::AnyA& value) {
  add("AnyA", index, value);
}
void RecordingExtractor::extractAny(const int& index, ZUVI::AnyW& value) {
  read("AnyW", index, value);
}
void RecordingExtractor::extractAny(const int& index, ZUVI::AnyA& value) {
  read("AnyA", index, value);
}

}  // namespace zuvitest
