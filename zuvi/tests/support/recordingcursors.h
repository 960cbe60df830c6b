// A recording packet inserter and a replaying extractor for tests of records,
// skeletons and stubs without a packet encoding.
//
// RecordingInserter keeps every operation in order as an Entry: its kind, the
// field index, the field name that the index has in the current table and
// the value. RecordingExtractor replays such a recording and checks that the
// reader asks for the same kind at the same index, in the same order, and
// pushes the same tables; any difference, or reading past the end, throws
// std::runtime_error naming what was expected and what was recorded.
// Records are recorded inline: insertRecord writes a "Record" entry and then
// whatever the record's store writes; nextRecord the same without an index.
#ifndef ZUVI_TESTS_SUPPORT_RECORDINGCURSORS_H_
#define ZUVI_TESTS_SUPPORT_RECORDINGCURSORS_H_

#include <any>
#include <cstddef>
#include <string>
#include <vector>

#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"

namespace zuvitest {

struct Entry {
  std::string kind;   // "push", "pop", "Int", "WString", "Record", "Sequence", ...
  int index = -1;     // -1 for push, pop and nextRecord
  std::string field;  // the index's name in the current table, "" when none
  std::any value;     // the value (for "push": the table)
};

class RecordingInserter : public ZUVI::IPacketInserter {
 public:
  ZUVI::IPacket* getPacket() override { return nullptr; }
  void pushFieldNames(ZUVI::FieldNames fieldNames) override;
  void popFieldNames() override;

  void insertWString(const int& index, const std::wstring& value) override;
  void insertString(const int& index, const std::string& value) override;
  void insertBool(const int& index, const bool& value) override;
  void insertByte(const int& index, const std::uint8_t& value) override;
  void insertShort(const int& index, const std::int16_t& value) override;
  void insertInt(const int& index, const std::int32_t& value) override;
  void insertLong(const int& index, const std::int64_t& value) override;
  void insertFloat(const int& index, const float& value) override;
  void insertDouble(const int& index, const double& value) override;
  void insertRecord(const int& index, const ZUVI::IRecord& value) override;
  void insertAny(const int& index, const ZUVI::AnyW& value) override;
  void insertAny(const int& index, const ZUVI::AnyA& value) override;
  void insertWStringVector(const int& index, const std::vector<std::wstring>& value) override;
  void insertStringVector(const int& index, const std::vector<std::string>& value) override;
  void insertBoolVector(const int& index, const std::vector<bool>& value) override;
  void insertByteVector(const int& index, const std::vector<std::uint8_t>& value) override;
  void insertShortVector(const int& index, const std::vector<std::int16_t>& value) override;
  void insertIntVector(const int& index, const std::vector<std::int32_t>& value) override;
  void insertLongVector(const int& index, const std::vector<std::int64_t>& value) override;
  void insertFloatVector(const int& index, const std::vector<float>& value) override;
  void insertDoubleVector(const int& index, const std::vector<double>& value) override;
  void insertAnyWVector(const int& index, const std::vector<ZUVI::AnyW>& value) override;
  void insertAnyAVector(const int& index, const std::vector<ZUVI::AnyA>& value) override;
  void beginRecordSequence(const int& index, const std::uint64_t& count) override;
  void nextRecord(const ZUVI::IRecord& record) override;

  const std::vector<Entry>& entries() const { return entries_; }

  // The value entries as "Kind name" in order ("Int completionHandlerId"),
  // without push and pop; names the shape of what was written.
  std::vector<std::string> fields() const;

  // Pushes still open; 0 after a balanced walk.
  std::size_t depth() const { return tables_.size(); }

 private:
  void add(const char* kind, int index, std::any value);

  std::vector<Entry> entries_;
  std::vector<ZUVI::FieldNames> tables_;
};

class RecordingExtractor : public ZUVI::IPacketExtractor {
 public:
  explicit RecordingExtractor(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  explicit RecordingExtractor(const RecordingInserter& inserter)
      : RecordingExtractor(inserter.entries()) {}

  ZUVI::IPacket* getPacket() override { return nullptr; }
  void pushFieldNames(ZUVI::FieldNames fieldNames) override;
  void popFieldNames() override;

  void extractWString(const int& index, std::wstring& value) override;
  void extractString(const int& index, std::string& value) override;
  void extractBool(const int& index, bool& value) override;
  void extractByte(const int& index, std::uint8_t& value) override;
  void extractShort(const int& index, std::int16_t& value) override;
  void extractInt(const int& index, std::int32_t& value) override;
  void extractLong(const int& index, std::int64_t& value) override;
  void extractFloat(const int& index, float& value) override;
  void extractDouble(const int& index, double& value) override;
  void extractRecord(const int& index, ZUVI::IRecord& value) override;
  void extractAny(const int& index, ZUVI::AnyW& value) override;
  void extractAny(const int& index, ZUVI::AnyA& value) override;
  void extractWStringVector(const int& index, std::vector<std::wstring>& value) override;
  void extractStringVector(const int& index, std::vector<std::string>& value) override;
  void extractBoolVector(const int& index, std::vector<bool>& value) override;
  void extractByteVector(const int& index, std::vector<std::uint8_t>& value) override;
  void extractShortVector(const int& index, std::vector<std::int16_t>& value) override;
  void extractIntVector(const int& index, std::vector<std::int32_t>& value) override;
  void extractLongVector(const int& index, std::vector<std::int64_t>& value) override;
  void extractFloatVector(const int& index, std::vector<float>& value) override;
  void extractDoubleVector(const int& index, std::vector<double>& value) override;
  void extractAnyWVector(const int& index, std::vector<ZUVI::AnyW>& value) override;
  void extractAnyAVector(const int& index, std::vector<ZUVI::AnyA>& value) override;
  void beginRecordSequence(const int& index, std::uint64_t& count) override;
  void nextRecord(ZUVI::IRecord& record) override;

  // True when every recorded entry was read.
  bool finished() const { return next_ == entries_.size(); }

 private:
  // The next entry, checked to be of `kind` at `index`.
  const Entry& take(const char* kind, int index);
  template <class T>
  void read(const char* kind, int index, T& value);

  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

}  // namespace zuvitest

#endif  // ZUVI_TESTS_SUPPORT_RECORDINGCURSORS_H_
