// The record of every kind, the nested record and the scripted record.
#include "everykind.h"

namespace zuvitest {

namespace {
// Each table ends with an empty name, which is where nameAt and sameNames in the recording cursors
// stop. Position i is the name of the field stored and loaded at index i, so {"id", "name", ""}
// names indices 0 and 1.
const char* const kInnerNames[] = {"id", "name", ""};
// There are 25 names for indices 0 to 24, in the same order that load and store walk the fields.
const char* const kEveryNames[] = {
    "wide",        "narrow", "flag",  "byte",   "shortValue", "intValue", "longValue", "floatValue",
    "doubleValue", "inner",  "anyW",  "anyA",   "wides",      "narrows",  "flags",     "bytes",
    "shorts",      "ints",   "longs", "floats", "doubles",    "anyWs",    "anyAs",     "sequence",
    "object",      ""};
// Holds only the terminator, so a Scripted record carries no field names.
const char* const kNoNames[] = {""};
}  // namespace

// The own table is pushed before the fields and popped after them. When Inner is read as field 9
// of EveryKind, its indices 0 and 1 then resolve to "id" and "name" rather than to the outer
// names.
void Inner::load(ZUVI::IPacketExtractor& e) {
  e.pushFieldNames(fieldNames());
  e.extractInt(0, id);
  e.extractWString(1, name);
  e.popFieldNames();
}

void Inner::store(ZUVI::IPacketInserter& i) const {
  i.pushFieldNames(fieldNames());
  i.insertInt(0, id);
  i.insertWString(1, name);
  i.popFieldNames();
}

ZUVI::FieldNames Inner::fieldNames() const { return kInnerNames; }

// Must use the same kinds and indices, in the same order, as store. The replaying extractor throws
// at the first entry whose kind or index differs.
void EveryKind::load(ZUVI::IPacketExtractor& e) {
  e.pushFieldNames(fieldNames());
  e.extractWString(0, wide);
  e.extractString(1, narrow);
  e.extractBool(2, flag);
  e.extractByte(3, byte);
  e.extractShort(4, shortValue);
  e.extractInt(5, intValue);
  e.extractLong(6, longValue);
  e.extractFloat(7, floatValue);
  e.extractDouble(8, doubleValue);
  e.extractRecord(9, inner);
  e.extractAny(10, anyW);
  e.extractAny(11, anyA);
  e.extractWStringVector(12, wides);
  e.extractStringVector(13, narrows);
  e.extractBoolVector(14, flags);
  e.extractByteVector(15, bytes);
  e.extractShortVector(16, shorts);
  e.extractIntVector(17, ints);
  e.extractLongVector(18, longs);
  e.extractFloatVector(19, floats);
  e.extractDoubleVector(20, doubles);
  e.extractAnyWVector(21, anyWs);
  e.extractAnyAVector(22, anyAs);
  ZUVI::extractRecordSequence(e, 23, sequence);
  // Read back as a plain Int because store writes a null object reference, which the header says
  // travels as 0.
  e.extractInt(24, object);
  e.popFieldNames();
}

void EveryKind::store(ZUVI::IPacketInserter& i) const {
  i.pushFieldNames(fieldNames());
  i.insertWString(0, wide);
  i.insertString(1, narrow);
  i.insertBool(2, flag);
  i.insertByte(3, byte);
  i.insertShort(4, shortValue);
  i.insertInt(5, intValue);
  i.insertLong(6, longValue);
  i.insertFloat(7, floatValue);
  i.insertDouble(8, doubleValue);
  i.insertRecord(9, inner);
  i.insertAny(10, anyW);
  i.insertAny(11, anyA);
  i.insertWStringVector(12, wides);
  i.insertStringVector(13, narrows);
  i.insertBoolVector(14, flags);
  i.insertByteVector(15, bytes);
  i.insertShortVector(16, shorts);
  i.insertIntVector(17, ints);
  i.insertLongVector(18, longs);
  i.insertFloatVector(19, floats);
  i.insertDoubleVector(20, doubles);
  i.insertAnyWVector(21, anyWs);
  i.insertAnyAVector(22, anyAs);
  ZUVI::insertRecordSequence(i, 23, sequence);
  // Always writes a null object, whatever `object` holds. For that reason sample sets object to 0
  // and not the default -1, so that store followed by load compares equal.
  i.insertObject(24, nullptr);
  i.popFieldNames();
}

ZUVI::FieldNames EveryKind::fieldNames() const { return kEveryNames; }

// Values reach the edges of their types (INT32_MIN, INT64_MAX, -9e18) and include a character
// outside the Basic Multilingual Plane, empty strings, an empty Any and an Any nested in an Any
// vector.
EveryKind EveryKind::sample() {
  EveryKind r;
  r.wide = L"gr\u00FC\u00DFe \U0001F600";
  r.narrow = "plain text";
  r.flag = true;
  r.byte = 0xFE;
  r.shortValue = -12345;
  r.intValue = -2000000000;
  r.longValue = INT64_C(-9000000000000000000);
  r.floatValue = 1.5f;
  r.doubleValue = -2.25e300;
  r.inner.id = 77;
  r.inner.name = L"inner \u00E9";
  r.anyW = ZUVI::AnyW(std::vector<ZUVI::AnyW>{ZUVI::AnyW(7), ZUVI::AnyW(), ZUVI::AnyW(L"w\u00E4"),
                                              ZUVI::AnyW(std::vector<double>{1.0, -0.5})});
  r.anyA = ZUVI::AnyA(std::vector<std::string>{"a", "", "ccc"});
  // Forty copies of a two-byte-in-UTF-8 character make the record longer, so it crosses chunk
  // boundaries when read through ChunkedReadStream.
  r.wides = {L"", L"x", std::wstring(40, L'\u00F6')};
  r.narrows = {"one", "", "three"};
  r.flags = {true, false, true, true};
  r.bytes = {0, 1, 255};
  r.shorts = {-1, 2, 32767};
  r.ints = {1, -2, 3, INT32_MIN};
  r.longs = {INT64_MAX, 0};
  r.floats = {0.25f, -8.0f};
  r.doubles = {3.5, -1e-300, 0.0};
  r.anyWs = {ZUVI::AnyW(true),
             ZUVI::AnyW(std::uint8_t{9}),
             ZUVI::AnyW(std::int16_t{-3}),
             ZUVI::AnyW(std::int64_t{1} << 40),
             ZUVI::AnyW(2.5f),
             ZUVI::AnyW(std::vector<bool>{true, false})};
  r.anyAs = {ZUVI::AnyA("s"),
             ZUVI::AnyA(std::vector<std::int32_t>{4, 5}),
             ZUVI::AnyA(std::vector<std::uint8_t>{1}),
             ZUVI::AnyA(std::vector<std::int16_t>{-7}),
             ZUVI::AnyA(std::vector<std::int64_t>{8}),
             ZUVI::AnyA(std::vector<float>{0.5f}),
             ZUVI::AnyA(),
             ZUVI::AnyA(9.75)};
  Inner a;
  a.id = 1;
  a.name = L"first";
  Inner b;
  // b.name stays empty, so the sequence also carries an empty wide string inside a nested record.
  b.id = 2;
  r.sequence = {a, b};
  r.object = 0;
  return r;
}

// Compares every field, floats included, with ==, so only a round trip that returns the exact same
// bits passes.
bool operator==(const EveryKind& a, const EveryKind& b) {
  return a.wide == b.wide && a.narrow == b.narrow && a.flag == b.flag && a.byte == b.byte &&
         a.shortValue == b.shortValue && a.intValue == b.intValue && a.longValue == b.longValue &&
         a.floatValue == b.floatValue && a.doubleValue == b.doubleValue && a.inner == b.inner &&
         a.anyW == b.anyW && a.anyA == b.anyA && a.wides == b.wides && a.narrows == b.narrows &&
         a.flags == b.flags && a.bytes == b.bytes && a.shorts == b.shorts && a.ints == b.ints &&
         a.longs == b.longs && a.floats == b.floats && a.doubles == b.doubles &&
         a.anyWs == b.anyWs && a.anyAs == b.anyAs && a.sequence == b.sequence &&
         a.object == b.object;
}

// The callbacks do all the pushing and popping themselves, so this table has nothing to name.
ZUVI::FieldNames Scripted::fieldNames() const { return kNoNames; }

}  // namespace zuvitest
