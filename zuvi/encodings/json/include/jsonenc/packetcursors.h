// The JSON encoding's inserter and extractor: every field becomes a member of
// a Json::Value object, named by the field's entry in the current field-name
// table. Records nest as objects, vectors and record sequences are arrays,
// dynamic values are plain JSON values without a kind marker, byte vectors
// are base64 text. Strings travel as UTF-8: narrow strings converted from the
// character set, wide strings from the platform's wide encoding.
//
// Both cursors work on a value tree owned by someone else (a packet's
// payload, or the root of a stored record): the owner sets the current value
// and names the character set (openConverters) before the first field. Text
// that needs converting goes through the converters of the thread that reads
// or writes it (Common::CharSetConverter::ofThisThread). A cursor is used by
// one thread at a time.
//
// The extractor trusts nothing it reads: a member of the wrong kind, a value
// out of range, a record sequence or vector member that is not an array, an
// object inside a dynamic value, or text that is not valid UTF-8 fails with
// an exception (std::runtime_error from the value's conversions, or
// InternalException), never with undefined behaviour. Nesting is bounded by
// the JSON reader that built the tree.
#ifndef JSONENC_PACKETCURSORS_H_
#define JSONENC_PACKETCURSORS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"
#include "zuvi/export.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"

namespace JsonEncoding {

// The field-name stack of a cursor.
class FieldNameStack {
 public:
  void push(ZUVI::FieldNames names) { tables_.push_back(names); }
  // Popping an empty stack does nothing.
  void pop() {
    if (!tables_.empty()) tables_.pop_back();
  }
  // The name of field `index` of the top table. InternalException when no
  // table is current or the index lies outside the table.
  const char* name(int index) const;

 private:
  std::vector<ZUVI::FieldNames> tables_;
};

// The record sequences under way in a cursor (V: Json::Value for writing,
// const Json::Value for reading). Each remembers the value that was current
// before it, its array, and how many of its records were handled.
template <class V>
class SequenceStack {
 public:
  // Makes `array` current for `count` records; nothing happens for 0.
  void begin(V*& current, V& array, std::uint64_t count) {
    if (count == 0) return;
    entries_.push_back(Entry{current, &array, 0, count});
    current = &array;
  }
  // Runs `each` on the sequence's next element; afterwards its array is
  // current again, or, after its last record, the value current before it.
  // False when no sequence is under way.
  template <class Each>
  bool next(V*& current, Each each) {
    if (entries_.empty()) return false;
    // Nested sequences may grow the stack while `each` runs.
    const std::size_t at = entries_.size() - 1;
    each((*entries_[at].array)[static_cast<Json::ArrayIndex>(entries_[at].handled)]);
    Entry& entry = entries_[at];
    current = entry.array;
    if (++entry.handled == entry.count) {
      current = entry.outer;
      entries_.pop_back();
    }
    return true;
  }

 private:
  struct Entry {
    V* outer;
    V* array;
    std::uint64_t handled;
    std::uint64_t count;
  };
  std::vector<Entry> entries_;
};

class ZUVI_EXPORT PacketInserter : public ZUVI::IPacketInserter {
 public:
  // `packet` is the owner getPacket reports; null for a stored record.
  explicit PacketInserter(ZUVI::IPacket* packet);
  ~PacketInserter() override;

  // Checks the narrow conversion (charSet to UTF-8), then the wide one;
  // InternalException "Unable to initialize charset converter" or "Unable to
  // initialize wcharset converter" when one cannot be opened.
  void openConverters(const std::string& charSet);
  // Fields go into `value` (a null value becomes an object on the first).
  void setCurrent(Json::Value* value) { current_ = value; }

  ZUVI::IPacket* getPacket() override;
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
  // A record without fields leaves the member null.
  void insertRecord(const int& index, const ZUVI::IRecord& value) override;
  void insertAny(const int& index, const ZUVI::AnyW& value) override;
  void insertAny(const int& index, const ZUVI::AnyA& value) override;

  void insertWStringVector(const int& index, const std::vector<std::wstring>& value) override;
  void insertStringVector(const int& index, const std::vector<std::string>& value) override;
  void insertBoolVector(const int& index, const std::vector<bool>& value) override;
  // Base64 text (RFC 4648, padded, no line breaks).
  void insertByteVector(const int& index, const std::vector<std::uint8_t>& value) override;
  void insertShortVector(const int& index, const std::vector<std::int16_t>& value) override;
  void insertIntVector(const int& index, const std::vector<std::int32_t>& value) override;
  void insertLongVector(const int& index, const std::vector<std::int64_t>& value) override;
  void insertFloatVector(const int& index, const std::vector<float>& value) override;
  void insertDoubleVector(const int& index, const std::vector<double>& value) override;
  void insertAnyWVector(const int& index, const std::vector<ZUVI::AnyW>& value) override;
  void insertAnyAVector(const int& index, const std::vector<ZUVI::AnyA>& value) override;

  // An array of `count` entries; each nextRecord fills the next one. After
  // the last record the value current before the sequence is current again.
  void beginRecordSequence(const int& index, const std::uint64_t& count) override;
  // InternalException when no sequence is under way.
  void nextRecord(const ZUVI::IRecord& record) override;

 private:
  Json::Value& member(int index);
  // Stores `record` into `target`, which is current meanwhile.
  void storeInto(Json::Value& target, const ZUVI::IRecord& record);
  Json::Value text(const std::string& value);
  Json::Value text(const std::wstring& value);
  // `out` becomes the JSON form of one value: numbers and bools as they
  // are, strings converted to UTF-8, dynamic values through any2Json.
  template <class T>
  void put(const T& value, Json::Value& out);
  template <class Vector>
  void putArray(const Vector& values, Json::Value& out);
  template <class Any>
  void any2Json(const Any& value, Json::Value& out);

  ZUVI::IPacket* packet_;
  FieldNameStack names_;
  Json::Value* current_ = nullptr;
  SequenceStack<Json::Value> sequences_;
  std::string charSet_;        // of narrow strings
  bool narrowIsUtf8_ = false;  // ASCII text needs no conversion
  std::string scratch_;
};

class ZUVI_EXPORT PacketExtractor : public ZUVI::IPacketExtractor {
 public:
  explicit PacketExtractor(ZUVI::IPacket* packet);
  ~PacketExtractor() override;

  // Checks the narrow conversion (UTF-8 to charSet), then the wide one; the
  // InternalException messages of PacketInserter::openConverters.
  void openConverters(const std::string& charSet);
  // Fields come from `value`; a missing member reads as null (0, false, the
  // empty string, an empty vector, a count of 0).
  void setCurrent(const Json::Value* value) { current_ = value; }

  ZUVI::IPacket* getPacket() override;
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
  // The dynamic value takes the kind the reader gave the member: integers
  // the smallest integer kind that holds them, decimals double, arrays a
  // vector of dynamic values; an object is refused.
  void extractAny(const int& index, ZUVI::AnyW& value) override;
  void extractAny(const int& index, ZUVI::AnyA& value) override;

  // Vector members must be arrays (or missing): std::runtime_error "json
  // object is not an array" otherwise.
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

  // The count is the size of the array member (0 when missing); a member of
  // another kind is refused like a vector member.
  void beginRecordSequence(const int& index, std::uint64_t& count) override;
  // InternalException when no sequence is under way.
  void nextRecord(ZUVI::IRecord& record) override;

 private:
  const Json::Value& member(int index) const;
  const Json::Value& arrayMember(int index) const;
  void loadFrom(const Json::Value& source, ZUVI::IRecord& record);
  void text(const Json::Value& value, std::string& out);
  void text(const Json::Value& value, std::wstring& out);
  template <class Any>
  void json2Any(const Json::Value& value, Any& out);
  template <class T, class Convert>
  void readArray(int index, std::vector<T>& out, Convert convert);

  ZUVI::IPacket* packet_;
  FieldNameStack names_;
  const Json::Value* current_ = nullptr;
  SequenceStack<const Json::Value> sequences_;
  std::string charSet_;        // of narrow strings
  bool narrowIsUtf8_ = false;  // ASCII text needs no conversion
};

}  // namespace JsonEncoding

#endif  // JSONENC_PACKETCURSORS_H_
