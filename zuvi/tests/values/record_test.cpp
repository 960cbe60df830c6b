// Records through the recording inserter and extractor: the calling
// convention (push, fields by index, pop), nested records, record sequences
// and the writing of served objects as object ids.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "common/smartptr.h"
#include "recordingcursors.h"
#include "testing/logcapture.h"
#include "zuvi/exception.h"
#include "zuvi/object.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"
#include "zuvi/record.h"

namespace {

using zuvitest::RecordingExtractor;
using zuvitest::RecordingInserter;

// A record with a field of every kind the cursors carry.
struct Everything : ZUVI::IRecord {
  // The order of these members does not matter to the recording. Only the index passed to each
  // insert or extract call links a value to its entry in kNames; for example, the test expects
  // index 0 to be labelled "WString wide".
  std::wstring wide;
  std::string narrow;
  bool flag = false;
  std::uint8_t byte = 0;
  std::int16_t shortValue = 0;
  std::int32_t intValue = 0;
  std::int64_t longValue = 0;
  float floatValue = 0;
  double doubleValue = 0;
  ZUVI::AnyW anyW;
  ZUVI::AnyA anyA;
  std::vector<std::wstring> wides;
  std::vector<std::string> narrows;
  std::vector<bool> flags;
  std::vector<std::uint8_t> bytes;
  std::vector<std::int16_t> shorts;
  std::vector<std::int32_t> ints;
  std::vector<std::int64_t> longs;
  std::vector<float> floats;
  std::vector<double> doubles;
  std::vector<ZUVI::AnyW> anyWs;
  std::vector<ZUVI::AnyA> anyAs;

  // Position n names the field written and read with index n. store, load and fieldNames all
  // return or push this same table, so adding a field means extending the table and both index
  // lists together.
  static constexpr const char* kNames[] = {"wide",        "narrow",   "flag",      "byte",
                                           "shortValue",  "intValue", "longValue", "floatValue",
                                           "doubleValue", "anyW",     "anyA",      "wides",
                                           "narrows",     "flags",    "bytes",     "shorts",
                                           "ints",        "longs",    "floats",    "doubles",
                                           "anyWs",       "anyAs",    ""};

  // Fields are written between a push and a pop of the name table, in ascending index order. load
  // has to request the same kinds in the same order, since a kind mismatch is expected to throw
  // std::runtime_error.
  void store(ZUVI::IPacketInserter& o) const override {
    o.pushFieldNames(kNames);
    o.insertWString(0, wide);
    o.insertString(1, narrow);
    o.insertBool(2, flag);
    o.insertByte(3, byte);
    o.insertShort(4, shortValue);
    o.insertInt(5, intValue);
    o.insertLong(6, longValue);
    o.insertFloat(7, floatValue);
    o.insertDouble(8, doubleValue);
    o.insertAny(9, anyW);
    o.insertAny(10, anyA);
    o.insertWStringVector(11, wides);
    o.insertStringVector(12, narrows);
    o.insertBoolVector(13, flags);
    o.insertByteVector(14, bytes);
    o.insertShortVector(15, shorts);
    o.insertIntVector(16, ints);
    o.insertLongVector(17, longs);
    o.insertFloatVector(18, floats);
    o.insertDoubleVector(19, doubles);
    o.insertAnyWVector(20, anyWs);
    o.insertAnyAVector(21, anyAs);
    o.popFieldNames();
  }
  // This is the exact mirror of store: same indices, same kinds, same sequence. The recording
  // extractor is expected to be finished() only when every recorded entry has been consumed.
  void load(ZUVI::IPacketExtractor& i) override {
    i.pushFieldNames(kNames);
    i.extractWString(0, wide);
    i.extractString(1, narrow);
    i.extractBool(2, flag);
    i.extractByte(3, byte);
    i.extractShort(4, shortValue);
    i.extractInt(5, intValue);
    i.extractLong(6, longValue);
    i.extractFloat(7, floatValue);
    i.extractDouble(8, doubleValue);
    i.extractAny(9, anyW);
    i.extractAny(10, anyA);
    i.extractWStringVector(11, wides);
    i.extractStringVector(12, narrows);
    i.extractBoolVector(13, flags);
    i.extractByteVector(14, bytes);
    i.extractShortVector(15, shorts);
    i.extractIntVector(16, ints);
    i.extractLongVector(17, longs);
    i.extractFloatVector(18, floats);
    i.extractDoubleVector(19, doubles);
    i.extractAnyWVector(20, anyWs);
    i.extractAnyAVector(21, anyAs);
    i.popFieldNames();
  }
  ZUVI::FieldNames fieldNames() const override { return kNames; }

  // Floats and doubles are compared exactly, so the round-trip tests require bit-identical values
  // rather than approximate ones.
  bool operator==(const Everything& o) const {
    return wide == o.wide && narrow == o.narrow && flag == o.flag && byte == o.byte &&
           shortValue == o.shortValue && intValue == o.intValue && longValue == o.longValue &&
           floatValue == o.floatValue && doubleValue == o.doubleValue && anyW == o.anyW &&
           anyA == o.anyA && wides == o.wides && narrows == o.narrows && flags == o.flags &&
           bytes == o.bytes && shorts == o.shorts && ints == o.ints && longs == o.longs &&
           floats == o.floats && doubles == o.doubles && anyWs == o.anyWs && anyAs == o.anyAs;
  }
};

// A record without fields.
struct Nothing : ZUVI::IRecord {
  // The table holds only its closing entry. store and load still bracket with push and pop, and
  // the test expects exactly those two recorded entries.
  static constexpr const char* kNames[] = {""};
  void store(ZUVI::IPacketInserter& o) const override {
    o.pushFieldNames(kNames);
    o.popFieldNames();
  }
  void load(ZUVI::IPacketExtractor& i) override {
    i.pushFieldNames(kNames);
    i.popFieldNames();
  }
  ZUVI::FieldNames fieldNames() const override { return kNames; }
};

// A record with a nested record and a sequence of records.
struct Outer : ZUVI::IRecord {
  Everything single;
  std::vector<Everything> many;
  static constexpr const char* kNames[] = {"single", "many", ""};
  // The count is written before the elements, so that load can size the vector before reading each
  // element with nextRecord.
  void store(ZUVI::IPacketInserter& o) const override {
    o.pushFieldNames(kNames);
    o.insertRecord(0, single);
    o.beginRecordSequence(1, many.size());
    for (const Everything& e : many) o.nextRecord(e);
    o.popFieldNames();
  }
  void load(ZUVI::IPacketExtractor& i) override {
    i.pushFieldNames(kNames);
    i.extractRecord(0, single);
    std::uint64_t count = 0;
    i.beginRecordSequence(1, count);
    // The resize drops any surplus elements left from before the load, or adds default ones.
    // nextRecord then overwrites every element, so the result holds exactly count records.
    many.resize(count);
    for (Everything& e : many) i.nextRecord(e);
    i.popFieldNames();
  }
  ZUVI::FieldNames fieldNames() const override { return kNames; }
};

// Several values fall outside narrower types: 200 does not fit a signed byte, -5000000000 and 1 <<
// 40 need 64 bits, and 1e300 exceeds the float range. A narrowed or truncated value would
// therefore fail the equality check.
Everything filled() {
  Everything e;
  e.wide = L"wide \u00e4";
  e.narrow = "narrow";
  e.flag = true;
  e.byte = 200;
  e.shortValue = -300;
  e.intValue = 70000;
  e.longValue = -5000000000;
  e.floatValue = 1.5f;
  e.doubleValue = -2.25;
  e.anyW = ZUVI::AnyW(std::vector<ZUVI::AnyW>{ZUVI::AnyW(1), ZUVI::AnyW(L"x")});
  e.anyA = ZUVI::AnyA(7LL);
  e.wides = {L"a", L""};
  e.narrows = {"b"};
  e.flags = {true, false, true};
  e.bytes = {0, 255};
  e.shorts = {-1};
  e.ints = {3, 2, 1};
  e.longs = {1LL << 40};
  e.floats = {0.5f};
  e.doubles = {1e300};
  e.anyWs = {ZUVI::AnyW(), ZUVI::AnyW(2.0)};
  e.anyAs = {ZUVI::AnyA("s")};
  return e;
}

// Each of the two passes uses a different original: one filled and one default. Every pass expects
// 22 recorded fields, which is one per index 0 to 21. It also expects depth() to return to 0,
// which needs store's pushFieldNames and popFieldNames calls to balance.
TEST(RecordTest, EveryKindRoundTripsInDeclarationOrder) {
  for (const Everything& original : {filled(), Everything()}) {
    RecordingInserter out;
    original.store(out);
    EXPECT_EQ(out.depth(), 0u);
    const auto fields = out.fields();
    ASSERT_EQ(fields.size(), 22u);
    EXPECT_EQ(fields.front(), "WString wide");
    EXPECT_EQ(fields.back(), "AnyAVector anyAs");

    Everything loaded = filled();  // extraction replaces previous contents
    // Four ints match neither original. If extraction appended to existing vectors instead of
    // replacing them, the equality check below would fail.
    loaded.ints = {9, 9, 9, 9};
    RecordingExtractor in(out);
    loaded.load(in);
    EXPECT_TRUE(in.finished());
    EXPECT_TRUE(loaded == original);
  }
}

TEST(RecordTest, RecordWithoutFieldsWritesOnlyPushAndPop) {
  RecordingInserter out;
  Nothing().store(out);
  ASSERT_EQ(out.entries().size(), 2u);
  EXPECT_EQ(out.entries()[0].kind, "push");
  EXPECT_EQ(out.entries()[1].kind, "pop");
  Nothing loaded;
  RecordingExtractor in(out);
  loaded.load(in);
  EXPECT_TRUE(in.finished());
}

// The nested record contributes its own 22 fields right after "Record single". The sequence label
// therefore lands at index 1 + 22 = 23, and the first element's entry at index 24.
TEST(RecordTest, NestedRecordsAndSequences) {
  Outer original;
  original.single = filled();
  original.many = {Everything(), filled()};
  RecordingInserter out;
  original.store(out);
  const auto fields = out.fields();
  EXPECT_EQ(fields[0], "Record single");
  EXPECT_EQ(fields[1], "WString wide");  // the nested record's own table is current
  EXPECT_EQ(fields[23], "Sequence many");
  EXPECT_EQ(fields[24], "NextRecord ");

  Outer loaded;
  // The vector is pre-sized to 5, which checks that the recorded count of 2 shrinks it rather than
  // leaving stale elements.
  loaded.many.resize(5);
  RecordingExtractor in(out);
  loaded.load(in);
  EXPECT_TRUE(in.finished());
  EXPECT_TRUE(loaded.single == original.single);
  ASSERT_EQ(loaded.many.size(), 2u);
  EXPECT_TRUE(loaded.many[1] == original.many[1]);
}

// A default Outer has an empty sequence. The count 0 is the second-to-last entry, just before the
// closing pop, and a vector pre-sized to 3 must come back empty.
TEST(RecordTest, EmptySequenceWritesOnlyItsCount) {
  Outer original;
  RecordingInserter out;
  original.store(out);
  const auto fields = out.fields();
  EXPECT_EQ(fields.back(), "Sequence many");
  EXPECT_EQ(std::any_cast<std::uint64_t>(out.entries()[out.entries().size() - 2].value), 0u);
  Outer loaded;
  loaded.many.resize(3);
  RecordingExtractor in(out);
  loaded.load(in);
  EXPECT_TRUE(loaded.many.empty());
}

// An Int is recorded at index 0 but a Short is requested there. The extractor is expected to
// reject the kind mismatch with std::runtime_error.
TEST(RecordTest, AReaderOutOfStepWithTheRecordingFails) {
  RecordingInserter out;
  out.pushFieldNames(Everything::kNames);
  out.insertInt(0, 5);
  out.popFieldNames();
  RecordingExtractor in(out);
  in.pushFieldNames(Everything::kNames);
  std::int16_t wrongKind = 0;
  EXPECT_THROW(in.extractShort(0, wrongKind), std::runtime_error);
}

// A served object with a settable id.
class FakeObject : public ZUVI::IObject {
 public:
  explicit FakeObject(int id) : id_(id) {}
  const int& getId() const override { return id_; }
  void heartbeat() override {}
  // Equality here is identity, so an object equals only itself.
  bool equals(ZUVI::IObject* other) override { return other == this; }

 private:
  int id_;
};

// Each object is written as an Int entry holding its id at the given index. Both 7 and -1 are
// accepted, and nullptr is written as 0.
TEST(RecordTest, InsertObjectWritesTheObjectId) {
  Common::SmartPtr<FakeObject> active(new FakeObject(7));
  Common::SmartPtr<FakeObject> store(new FakeObject(-1));
  RecordingInserter out;
  out.insertObject(2, active);
  out.insertObject(3, store);
  out.insertObject(4, nullptr);
  ASSERT_EQ(out.entries().size(), 3u);
  const int expected[][2] = {{2, 7}, {3, -1}, {4, 0}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out.entries()[i].kind, "Int");
    EXPECT_EQ(out.entries()[i].index, expected[i][0]);
    EXPECT_EQ(std::any_cast<std::int32_t>(out.entries()[i].value), expected[i][1]);
  }
}

// An object with id 0 is refused with InvalidUseException, and nothing is recorded. One warning
// line is expected under the InvalidUseException logger, whereas nullptr at id 0 is accepted
// above.
TEST(RecordTest, InsertObjectRefusesAnObjectThatWasNeverActivated) {
  kobtest::LogCapture capture("ZUVI.Exceptions.InvalidUseException", log4cxx::Level::getWarn());
  Common::SmartPtr<FakeObject> inactive(new FakeObject(0));
  RecordingInserter out;
  try {
    out.insertObject(0, inactive);
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(),
                 "(skeleton) object has not been activated prior to inserting into the packet");
  }
  EXPECT_TRUE(out.entries().empty());
  EXPECT_EQ(capture.lines().size(), 1u);
}

}  // namespace
