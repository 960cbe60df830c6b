// Json::Value: the conversion table with its range errors, entry-map access,
// ownership through the allocator, comments, and deep trees.
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "json/fastwriter.h"
#include "json/value.h"
#include "json/valueallocator.h"

namespace {

using Json::Value;

// The outcome of a conversion as text: the value, or "!" and the message.
using Conversion = std::function<std::string(const Value&)>;

// Wraps a typed conversion so its result prints as a number. Unary + promotes a byte or short to
// int so it is not printed as a character. Precision 17 shows a float or double in full, for
// example 0.1f as 0.10000000149011612.
template <typename F>
Conversion numeric(F convert) {
  return [convert](const Value& v) {
    std::ostringstream out;
    out.precision(17);
    out << +convert(v);
    return out.str();
  };
}

// asBool and asString produce text directly. asString wraps its result in single quotes, so an
// empty result shows as '' rather than nothing.
const Conversion asBool = [](const Value& v) { return std::string(v.asBool() ? "true" : "false"); };
const Conversion asByte = numeric([](const Value& v) { return v.asByte(); });
const Conversion asShort = numeric([](const Value& v) { return v.asShort(); });
const Conversion asInt = numeric([](const Value& v) { return v.asInt(); });
const Conversion asLong = numeric([](const Value& v) { return v.asLong(); });
const Conversion asFloat = numeric([](const Value& v) { return v.asFloat(); });
const Conversion asDouble = numeric([](const Value& v) { return v.asDouble(); });
const Conversion asString = [](const Value& v) { return "'" + v.asString() + "'"; };

Value arrayOf(int n) {
  Value v(Json::arrayValue);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

Value objectWithMember() {
  Value v;
  v["m"] = 1;
  return v;
}

// One table row: what names the case in failure output, and convert points at one of the
// conversions above.
struct ConversionCase {
  const char* what;
  Value value;
  const Conversion* convert;
  const char* expected;  // "!" + message for a failure
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Range checks apply to the value before truncation toward zero. For example, 254.9 reads as byte
// 254 but 255.5 fails; -32767.5 reads as short -32767 but 32767.5 fails; 2147483646.9 gives int
// 2147483646 but 2147483647.5 fails. NaN fails every bounded range shown.
TEST(JsonValue, ConversionTable) {
  // asFloat and asDouble lose precision without any error: 16777217 (2^24 + 1) becomes 16777216 as
  // a float, 2^53 + 1 becomes 9007199254740992 as a double, and 1e300 becomes inf as a float. For
  // asLong, -2^63 fits while 2^63 fails.
  const ConversionCase cases[] = {
      // asBool never fails.
      {"null", Value(), &asBool, "false"},
      {"long 0", Value(Json::Long{0}), &asBool, "false"},
      {"byte 3", Value(Json::Byte{3}), &asBool, "true"},
      {"double 0", Value(0.0), &asBool, "false"},
      {"float NaN", Value(kNaNf), &asBool, "true"},
      {"empty string", Value(""), &asBool, "false"},
      {"string 0", Value("0"), &asBool, "true"},
      {"string without text", Value(Json::stringValue), &asBool, "false"},
      {"empty array", Value(Json::arrayValue), &asBool, "false"},
      {"array with entry", arrayOf(1), &asBool, "true"},
      {"object with member", objectWithMember(), &asBool, "true"},

      {"null", Value(), &asByte, "0"},
      {"byte", Value(Json::Byte{200}), &asByte, "200"},
      {"short -1", Value(Json::Short{-1}), &asByte, "255"},
      {"short -128", Value(Json::Short{-128}), &asByte, "128"},
      {"short -129", Value(Json::Short{-129}), &asByte, "!short out of byte range"},
      {"short 256", Value(Json::Short{256}), &asByte, "!short out of byte range"},
      {"int -1", Value(-1), &asByte, "!int out of byte range"},
      {"int 255", Value(255), &asByte, "255"},
      {"long 256", Value(Json::Long{256}), &asByte, "!long out of byte range"},
      {"long -1", Value(Json::Long{-1}), &asByte, "!long out of byte range"},
      {"float 254.9", Value(254.9f), &asByte, "254"},
      {"float 255.5", Value(255.5f), &asByte, "!float out of byte range"},
      {"float -0.5", Value(-0.5f), &asByte, "!float out of byte range"},
      {"float NaN", Value(kNaNf), &asByte, "!float out of byte range"},
      {"double 255.0", Value(255.0), &asByte, "255"},
      {"double 255.5", Value(255.5), &asByte, "!double out of byte range"},
      {"double -0.5", Value(-0.5), &asByte, "!double out of byte range"},
      {"double NaN", Value(kNaN), &asByte, "!double out of byte range"},
      {"bool", Value(true), &asByte, "1"},
      {"string", Value("1"), &asByte, "!Type is not convertible to int"},
      {"array", Value(Json::arrayValue), &asByte, "!Type is not convertible to int"},
      {"object", Value(Json::objectValue), &asByte, "!Type is not convertible to int"},

      {"byte 255", Value(Json::Byte{255}), &asShort, "255"},
      {"int -32768", Value(-32768), &asShort, "-32768"},
      {"int 32768", Value(32768), &asShort, "!int out of short range"},
      {"long -32769", Value(Json::Long{-32769}), &asShort, "!long out of short range"},
      {"float -32767.5", Value(-32767.5f), &asShort, "-32767"},
      {"float 32767.5", Value(32767.5f), &asShort, "!float out of short range"},
      {"float 40000", Value(40000.0f), &asShort, "!float out of short range"},
      {"double -32768.0", Value(-32768.0), &asShort, "-32768"},
      {"double -32768.5", Value(-32768.5), &asShort, "!double out of short range"},
      {"bool", Value(false), &asShort, "0"},
      {"string", Value("x"), &asShort, "!Type is not convertible to int"},

      {"long -2147483648", Value(Json::Long{-2147483648LL}), &asInt, "-2147483648"},
      {"long 2147483648", Value(Json::Long{2147483648LL}), &asInt, "!long out of integer range"},
      {"float -2147483648", Value(-2147483648.0f), &asInt, "-2147483648"},
      {"float 2147483648", Value(2147483648.0f), &asInt, "!float out of integer range"},
      {"double 2147483646.9", Value(2147483646.9), &asInt, "2147483646"},
      {"double 2147483647.5", Value(2147483647.5), &asInt, "!double out of integer range"},
      {"double 2147483648", Value(2147483648.0), &asInt, "!double out of integer range"},
      {"double -12.7", Value(-12.7), &asInt, "-12"},
      {"string 12", Value("12"), &asInt, "!Type is not convertible to int"},
      {"object", Value(Json::objectValue), &asInt, "!Type is not convertible to int"},

      {"byte", Value(Json::Byte{7}), &asLong, "7"},
      {"double -2^63", Value(-9223372036854775808.0), &asLong, "-9223372036854775808"},
      {"double 2^63", Value(9223372036854775808.0), &asLong, "!Double out of long range"},
      {"float 1e19", Value(1e19f), &asLong, "!Float out of long range"},
      {"double NaN", Value(kNaN), &asLong, "!Double out of long range"},
      {"string", Value("1"), &asLong, "!Type is not convertible to uint"},
      {"array", arrayOf(2), &asLong, "!Type is not convertible to uint"},

      {"byte", Value(Json::Byte{255}), &asFloat, "255"},
      {"long 2^24+1", Value(Json::Long{16777217}), &asFloat, "16777216"},
      {"double 1e300", Value(1e300), &asFloat, "inf"},
      {"double -1e300", Value(-1e300), &asFloat, "-inf"},
      {"double 0.1", Value(0.1), &asFloat, "0.10000000149011612"},
      {"bool", Value(true), &asFloat, "1"},
      {"string", Value("1"), &asFloat, "!Type is not convertible to double"},

      {"long 2^53+1", Value(Json::Long{9007199254740993LL}), &asDouble, "9007199254740992"},
      {"float 0.1", Value(0.1f), &asDouble, "0.10000000149011612"},
      {"null", Value(), &asDouble, "0"},
      {"object", Value(Json::objectValue), &asDouble, "!Type is not convertible to double"},

      {"null", Value(), &asString, "''"},
      {"string", Value("abc"), &asString, "'abc'"},
      {"string without text", Value(Json::stringValue), &asString, "''"},
      {"bool", Value(true), &asString, "'true'"},
      {"int 12", Value(12), &asString, "!Type is not convertible to string"},
      {"double", Value(1.5), &asString, "!Type is not convertible to string"},
      {"array", Value(Json::arrayValue), &asString, "!Type is not convertible to string"},
  };
  // A thrown runtime_error becomes "!" followed by its message, so failures and successes compare
  // as strings in one column. Other exception types are not caught here.
  for (const ConversionCase& c : cases) {
    std::string actual;
    try {
      actual = (*c.convert)(c.value);
    } catch (const std::runtime_error& e) {
      actual = std::string("!") + e.what();
    }
    EXPECT_EQ(actual, c.expected) << c.what;
  }
}

TEST(JsonValue, TypePredicatesTreatNullAsEmptyContainer) {
  // A default Value is null. Null answers true to both isArray and isObject and has size 0, so it
  // acts as an empty container of either kind.
  const Value null;
  EXPECT_TRUE(null.isArray());
  EXPECT_TRUE(null.isObject());
  EXPECT_EQ(null.size(), 0u);
  // bool and every integer kind count as integral; a double does not.
  EXPECT_TRUE(Value(true).isIntegral());
  EXPECT_TRUE(Value(Json::Long{1}).isIntegral());
  EXPECT_FALSE(Value(1.0).isIntegral());
  EXPECT_FALSE(Value(Json::arrayValue).isObject());
  EXPECT_FALSE(Value(Json::objectValue).isArray());
  // A stringValue with no text gives nullptr from asCString, while the table shows asString giving
  // ''.
  EXPECT_EQ(Value(Json::stringValue).asCString(), nullptr);
}

TEST(JsonValue, StringKeepsTextUpToFirstZeroByte) {
  // The std::string holds 5 bytes with a zero at index 2. The value keeps only "ab".
  const Value v(std::string("ab\0cd", 5));
  EXPECT_EQ(v.asString(), "ab");
}

TEST(JsonValue, WritingByNameMakesObjectAndReadOnlyLookupCreatesNothing) {
  Value v;
  // The non-const operator[] with a name turns null into an object and inserts a null member even
  // though nothing is assigned.
  v["name"];
  EXPECT_EQ(v.type(), Json::objectValue);
  EXPECT_TRUE(v.isMember("name"));
  EXPECT_EQ(v.size(), 1u);

  const Value& constant = v;
  // Both const overloads return the shared Value::null for a missing name and add no member, as
  // the unchanged size shows.
  EXPECT_EQ(&constant["missing"], &Value::null);
  EXPECT_EQ(&constant[std::string("other")], &Value::null);
  EXPECT_FALSE(v.isMember("missing"));
  EXPECT_EQ(v.size(), 1u);
  // isMember on a non-object answers false instead of throwing, unlike the name lookups tested
  // further on.
  EXPECT_FALSE(Value(5).isMember("name"));
  const Value null;
  EXPECT_EQ(&null["x"], &Value::null);
}

TEST(JsonValue, EntriesBeforeTheHighestWrittenIndexReadAsNull) {
  Value v;
  // Writing index 5 on null makes an array of size 6, with indices 0 to 4 present as nulls.
  v[5] = 7;
  EXPECT_EQ(v.type(), Json::arrayValue);
  EXPECT_EQ(v.size(), 6u);
  const Value& constant = v;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(constant[i].type(), Json::nullValue) << i;
  EXPECT_EQ(constant[5].asInt(), 7);
  // A const read past the end returns Value::null and does not grow the array.
  EXPECT_EQ(&constant[100u], &Value::null);
  EXPECT_EQ(v.size(), 6u);
}

// A parsed array costs a value per element, and a value is two words.
TEST(JsonValue, AValueIsTwoWords) { EXPECT_EQ(sizeof(Value), 2 * sizeof(void*)); }

// Large arrays keep their elements in blocks: reading, writing, shrinking,
// growing, copying and comparing them by their text across block borders.
TEST(JsonValue, LargeArraysAcrossTheirBlocks) {
  Value array;
  const int count = 40000;
  for (int i = 0; i < count; ++i) array[i] = i;
  // far keeps the address of the last written element. Writing count + 5 afterwards must not move
  // it.
  Value& far = array[count - 1];
  array[count + 5] = "end";  // the element beyond the first block stays where it is
  EXPECT_EQ(&array[count - 1], &far);
  EXPECT_EQ(array.size(), static_cast<std::size_t>(count + 6));
  // Indices on either side of 16384 and 32768, plus the first and the last, must read back their
  // own numbers.
  for (int i : {0, 16383, 16384, 16385, 32767, 32768, count - 1})
    EXPECT_EQ(array[i].asInt(), i) << i;
  // The gap between count - 1 and count + 5 reads as null.
  EXPECT_EQ(array[count].type(), Json::nullValue);
  // copy is taken before the resizes, and its "end" at count + 5 shows below that they do not
  // reach it.
  const Value copy(array);
  EXPECT_EQ(Json::FastWriter().write(copy), Json::FastWriter().write(array));
  // Shrinking to 16385 keeps index 16384. Growing again to 20000 fills the new slots with nulls
  // instead of restoring the old values.
  array.resize(16385);
  EXPECT_EQ(array.size(), 16385u);
  EXPECT_EQ(array[16384].asInt(), 16384);
  array.resize(20000);
  EXPECT_EQ(array[19999].type(), Json::nullValue);
  EXPECT_EQ(copy[count + 5].asString(), "end");
  // resize(0) empties the array and keeps its array type.
  array.resize(0);
  EXPECT_EQ(array.size(), 0u);
  EXPECT_EQ(array.type(), Json::arrayValue);
}

TEST(JsonValue, Resize) {
  Value array;
  // resize on null makes an array of the requested size.
  array.resize(3);
  EXPECT_EQ(array.type(), Json::arrayValue);
  EXPECT_EQ(array.size(), 3u);
  array[1] = "x";
  array.resize(1);  // a shrunk array keeps the size asked for, sparse or not
  EXPECT_EQ(array.size(), 1u);
  EXPECT_EQ(static_cast<const Value&>(array)[0].type(), Json::nullValue);
  // The const read at index 1, past the new size, returns Value::null even though "x" was written
  // there before.
  EXPECT_EQ(&static_cast<const Value&>(array)[1], &Value::null);
  array.resize(0);
  EXPECT_EQ(array.size(), 0u);

  Value object;
  object["a"] = 1;
  object["b"] = 2;
  // On an object, resize(0) drops every member and keeps the object type.
  object.resize(0);
  EXPECT_EQ(object.type(), Json::objectValue);
  EXPECT_EQ(object.size(), 0u);
}

TEST(JsonValue, WrongKindAccessThrowsAndLeavesPayload) {
  Value number(42);
  // Name and index access on the wrong kind throws std::runtime_error, whether const or not. The
  // int keeps its type and value afterwards.
  EXPECT_THROW(number["a"], std::runtime_error);
  EXPECT_THROW(static_cast<const Value&>(number)["a"], std::runtime_error);
  EXPECT_THROW(number[0], std::runtime_error);
  EXPECT_THROW(number.resize(2), std::runtime_error);
  EXPECT_THROW(number.getMemberNames(), std::runtime_error);
  EXPECT_EQ(number.type(), Json::intValue);
  EXPECT_EQ(number.asInt(), 42);

  Value object;
  object["a"] = 1;
  EXPECT_THROW(object[0], std::runtime_error);
  EXPECT_THROW(object.resize(2), std::runtime_error);
  EXPECT_EQ(object.size(), 1u);

  Value array(Json::arrayValue);
  EXPECT_THROW(array["a"], std::runtime_error);
  // -1 and 2^32 are both rejected as indices, and nothing is inserted into the empty array.
  EXPECT_THROW(array[-1], std::runtime_error);
  EXPECT_THROW(array[std::size_t{1} << 32], std::runtime_error);
  EXPECT_EQ(array.size(), 0u);
}

TEST(JsonValue, MembersAreOrderedByUnsignedBytes) {
  Value v;
  // Names are ordered by unsigned bytes: "" < "B" (0x42) < "a" (0x61) < "ab" < "a\xC3\xA9" < "b".
  // At the second byte, 0xC3 is above 'b' (0x62), whereas a signed compare would put it before
  // "a".
  for (const char* name : {"b", "a\xC3\xA9", "ab", "B", "a", ""}) v[name] = name;
  const Value::Members expected{"", "B", "a", "ab", "a\xC3\xA9", "b"};
  EXPECT_EQ(v.getMemberNames(), expected);
  // getMemberNames on null returns an empty list, while on an int it throws.
  EXPECT_TRUE(Value().getMemberNames().empty());
}

TEST(JsonValue, MemberAddressesSurviveSiblingInsertionAndElementsTheirComments) {
  Value object;
  // member is a reference that must still point at the same object after 2000 sibling insertions.
  Value& member = object["m"];
  member = "kept";
  Value array;
  array[3] = 3;
  array[3].setComment("// three", Json::commentAfterOnSameLine);
  for (int i = 0; i < 2000; ++i) {
    object["k" + std::to_string(i)] = i;
    // Index i * 7 + 10 reaches 14003 by the last pass, growing the array far beyond index 3.
    array[i * 7 + 10] = i;  // the elements move as the array grows
  }
  EXPECT_EQ(&object["m"], &member);
  EXPECT_EQ(member.asString(), "kept");
  EXPECT_EQ(array[3].asInt(), 3);
  EXPECT_EQ(array[3].getComment(Json::commentAfterOnSameLine), "// three");
  // The comment belongs to element 3 alone; its neighbour 4 has none.
  EXPECT_FALSE(array[4].hasComment(Json::commentAfterOnSameLine));
}

TEST(JsonValue, CopiesAreDeepAndAssignmentKeepsTargetComments) {
  Value source;
  source["list"][0] = "text";
  source.setComment("// source", Json::commentBefore);

  // The copy constructor copies the payload deeply and takes the comments as well.
  Value copy(source);
  copy["list"][0] = "changed";
  EXPECT_EQ(source["list"][0].asString(), "text");
  EXPECT_EQ(copy.getComment(Json::commentBefore), "// source");

  Value target(1);
  target.setComment("// target", Json::commentAfter);
  // Assignment takes only the payload: target keeps its own commentAfter and does not receive
  // source's commentBefore.
  target = source;
  EXPECT_EQ(target["list"][0].asString(), "text");
  EXPECT_EQ(target.getComment(Json::commentAfter), "// target");
  EXPECT_FALSE(target.hasComment(Json::commentBefore));

  Value other(2);
  // swap exchanges payloads but not comments, so target keeps its commentAfter while now holding
  // 2.
  other.swap(target);
  EXPECT_EQ(other["list"][0].asString(), "text");
  EXPECT_EQ(target.asInt(), 2);
  EXPECT_TRUE(target.hasComment(Json::commentAfter));
  EXPECT_FALSE(other.hasComment(Json::commentAfter));
}

TEST(JsonValue, Comments) {
  Value v;
  // An unset comment reads as the empty string.
  EXPECT_EQ(v.getComment(Json::commentAfterOnSameLine), "");
  v.setComment("/* one */", Json::commentAfterOnSameLine);
  // A second setComment replaces the first. The std::string overload behaves like the const char*
  // one.
  v.setComment(std::string("// two"), Json::commentAfterOnSameLine);
  EXPECT_EQ(v.getComment(Json::commentAfterOnSameLine), "// two");
  v.setComment("", Json::commentAfter);
  // An empty comment still counts as set, so hasComment does not test for empty text.
  EXPECT_TRUE(v.hasComment(Json::commentAfter));

  try {
    // Comment text must begin with '/'; otherwise setComment throws the message checked below.
    v.setComment("no slash", Json::commentAfterOnSameLine);
    FAIL() << "accepted a comment without '/'";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Comments must start with /");
  }
  EXPECT_FALSE(v.hasComment(Json::commentAfterOnSameLine));
}

// Counts what goes through the allocator, so leaks and double releases of
// names, texts and comments show up as an imbalance.
class CountingAllocator : public Json::DefaultValueAllocator {
 public:
  // Each override counts and then delegates, so storage stays the base allocator's. names and
  // texts return to zero only if every value released what it took.
  char* makeMemberName(const char* name) override {
    ++names;
    return DefaultValueAllocator::makeMemberName(name);
  }
  void releaseMemberName(char* name) override {
    --names;
    DefaultValueAllocator::releaseMemberName(name);
  }
  char* duplicateStringValue(const char* value, std::size_t length) override {
    ++texts;
    return DefaultValueAllocator::duplicateStringValue(value, length);
  }
  void releaseStringValue(char* value) override {
    // duplicateStringValue never handed out nullptr, so releasing it must not lower the count.
    if (value != nullptr) --texts;
    DefaultValueAllocator::releaseStringValue(value);
  }
  int names = 0;
  int texts = 0;
};

TEST(JsonValue, EveryTextGoesThroughTheAllocatorAndIsReleasedOnce) {
  CountingAllocator counting;
  // valueAllocator() returns a reference to the pointer in use, so assigning to it redirects later
  // allocations. previous allows restoring it.
  Json::ValueAllocator* previous = Json::valueAllocator();
  Json::valueAllocator() = &counting;
  {
    // Every value lives in this inner block, so all are destroyed before the counts are checked.
    Value root;
    root["name"] = "text";
    root["a member name longer than what a member holds itself"] = 1;
    root["list"][2] = std::string("more");
    root["list"].setComment("// list", Json::commentBefore);
    EXPECT_GT(counting.names, 0);
    // Copying, assignment, overwriting a string with a number and resize(0) each duplicate or
    // release names, texts and the comment. Any imbalance shows in the final counts.
    Value copy(root);
    Value assigned;
    assigned = copy;
    copy["name"] = 5;
    root.resize(0);
  }
  // counting is a local, so it must not stay installed once the test returns.
  Json::valueAllocator() = previous;
  EXPECT_EQ(counting.names, 0);
  EXPECT_EQ(counting.texts, 0);
}

// A tree far deeper than any stack could take recursively is taken down
// iteratively, whether destroyed, overwritten or emptied.
TEST(JsonValue, DeepTreesAreReleasedWithoutRecursion) {
  constexpr int kDepth = 1000000;
  auto build = [] {
    Value root;
    Value* node = &root;
    // Levels alternate array index 0 and member "x", so one million levels take down both
    // container kinds.
    for (int i = 0; i < kDepth; ++i) node = i % 2 == 0 ? &(*node)[0] : &(*node)["x"];
    *node = "leaf";
    return root;
  };
  { Value tree = build(); }
  Value overwritten = build();
  overwritten = 1;
  EXPECT_EQ(overwritten.asInt(), 1);
  Value holder;
  holder[0] = build();
  holder.resize(0);
  EXPECT_EQ(holder.size(), 0u);
}

}  // namespace
