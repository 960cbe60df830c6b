// The service's records: field tables in wire order, the operation each
// field travels with, store and load through the recording cursors and both
// encodings (JSON members named exactly after the fields), defaults,
// sequences that shrink and grow, and sequence counts that the packet cannot
// back.
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kobinterface/kobrecords.h"
#include "samples.h"

namespace kobtest {
namespace {

using zuvitest::RecordingExtractor;
using zuvitest::RecordingInserter;

// One record type's test data. The closures hide the type R, so cases for different records can
// share one vector.
struct RecordCase {
  const char* name;
  std::vector<std::string> fields;  // "Kind name" in field order
  // Returns the record's field name table and also checks that an instance reports the static
  // table.
  std::function<ZUVI::FieldNames()> table;
  // The "Kind name" entries a default-constructed record stores at its own level.
  std::function<std::vector<std::string>()> defaultFields;
  // Runs every store/load round trip for this record; built in recordCase because it needs R.
  std::function<void()> checkRoundTrips;
};

// Builds a RecordCase for R. The sample has to differ from a default R, or the round trips could
// not tell a load from a no-op.
template <class R>
RecordCase recordCase(const char* name, std::vector<std::string> fields, R sample) {
  RecordCase c{name, std::move(fields), nullptr, nullptr, nullptr};
  c.table = [] {
    R r;
    // FieldNames is iterated as a pointer, so this compares the instance's table with the static
    // one by identity.
    EXPECT_EQ(r.fieldNames(), R::fieldNameTable);
    return r.fieldNames();
  };
  c.defaultFields = [] { return topLevelFields(R()); };
  c.checkRoundTrips = [sample, name] {
    const R empty;
    // This guard makes a round trip of the sample meaningful, since loading must change a default
    // record.
    ASSERT_NE(storedText(sample), storedText(empty)) << name << ": sample is all defaults";
    R loaded;
    roundTrip(sample, loaded);
    EXPECT_EQ(storedText(loaded), storedText(sample)) << name;
    // Loading replaces every field, sequences included.
    R overwritten = sample;
    // Loading an empty record into a copy of the sample must clear its sequences, not append to
    // them.
    roundTrip(empty, overwritten);
    EXPECT_EQ(storedText(overwritten), storedText(empty)) << name;
    // The same through the binary encoding.
    R fromBinary;
    loadBinary(binaryBody(sample), fromBinary);
    EXPECT_EQ(storedText(fromBinary), storedText(sample)) << name;
    // fromBinary still holds the sample, so this second load must overwrite every field.
    loadBinary(binaryBody(empty), fromBinary);
    EXPECT_EQ(storedText(fromBinary), storedText(empty)) << name;
    // And through the JSON encoding, whose members are exactly the fields.
    R fromJson;
    loadJson(jsonText(sample), fromJson);
    EXPECT_EQ(storedText(fromJson), storedText(sample)) << name;
    loadJson(jsonText(empty), fromJson);
    EXPECT_EQ(storedText(fromJson), storedText(empty)) << name;
    std::vector<std::string> names;
    // The table ends at an entry whose first character is NUL. The names are sorted so they can be
    // compared with jsonMemberNames whatever order it returns.
    for (ZUVI::FieldNames n = R::fieldNameTable; (*n)[0] != '\0'; ++n) names.push_back(*n);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(jsonMemberNames(jsonText(sample)), names) << name;
    EXPECT_EQ(jsonMemberNames(jsonText(empty)), names) << name;
  };
  return c;
}

// Builds the 18 cases in field-table order. The smaller records are filled inline or taken from
// the larger samples, so every sample has a non-default field.
std::vector<RecordCase> allRecords() {
  kob::BranchRange range;
  range.branch = 1;
  range.revLow = 2;
  range.revHigh = 3;
  kob::CategoryRevision categoryRevision;
  categoryRevision.category = L"Sales";
  categoryRevision.rev = 4;
  kob::IdentifierChange change;
  change.name = L"Demand";
  change.card = 5;
  kob::ElementValues elements = sampleChangeSet().elements[0];
  kob::IdentifierTableInfo table = sampleCategoryInfo().identifiers[0];
  // Entry 1 is taken because its role differs from entry 0's.
  kob::RoleCategoryAuthorization authorization = sampleAuthorizationProfile().authorizations[1];
  // Each list names only top-level fields: a nested record appears as one "Record" entry and a
  // sequence of records as one "Sequence" entry.
  return {
      recordCase("BranchRev", {"Int branch", "Int rev"}, sampleBranchRev(1, 2)),
      recordCase("BranchRange", {"Int branch", "Int revLow", "Int revHigh"}, range),
      recordCase("CommitInfo", {"WString author", "WString comment"}, sampleCommitInfo()),
      recordCase("CategoryRevision", {"WString category", "Int rev"}, categoryRevision),
      recordCase("IdentifierChange", {"WString name", "Int card"}, change),
      recordCase(
          "SetDomain",
          {"WString name", "WString elementSpace", "WString alternateESName", "Bool isInteger"},
          sampleSetDomain(L"I")),
      recordCase(
          "ElementValues",
          {"WString elementSpace", "IntVector elementNumbers", "WStringVector elementLabels"},
          elements),
      recordCase("IdentifierTableInfo", {"WString name", "WString tableName", "Int revision"},
                 table),
      recordCase("RoleCategoryAuthorization", {"Int role", "Int category", "Int permission"},
                 authorization),
      recordCase("Identifier",
                 {"WString name", "WString alternateName", "Sequence indices", "WString datatype",
                  "Record elementRange", "Int order", "Bool isRootSet", "WString defaultValue"},
                 sampleIdentifier(2)),
      recordCase("IdentifierValues",
                 {"Record id", "Bool isSnapshot", "IntVector tuples", "IntVector intValues",
                  "DoubleVector doubleValues", "WStringVector stringValues", "IntVector revision"},
                 sampleIdentifierValues(2)),
      recordCase("ChangeSet", {"Int seqNo", "Bool final", "Sequence values", "Sequence elements"},
                 sampleChangeSet()),
      recordCase("Revision",
                 {"Record branchRev", "Record parentRev", "Record info", "WString ctime",
                  "Int catid", "Sequence changes"},
                 sampleRevision()),
      recordCase("BranchInfo",
                 {"Int id", "WString name", "Record info", "WString ctime", "Int authId",
                  "Record parentRev", "Int head", "Bool active"},
                 sampleBranchInfo()),
      recordCase(
          "CategoryInfo",
          {"Int id", "WString name", "WString author", "Int revision", "Sequence identifiers"},
          sampleCategoryInfo()),
      recordCase("CommitResult", {"Int errorCode", "WString errorMessage", "Record revision"},
                 sampleCommitResult()),
      recordCase("AuthorizationProfile", {"Int id", "WString name", "Sequence authorizations"},
                 sampleAuthorizationProfile()),
      recordCase("UserAuthenticationToken",
                 {"WString user", "IntVector roles", "Int expiration", "WString tokenHash"},
                 sampleToken()),
  };
}

// Walks each table up to its NUL-terminated sentinel. ASSERT_LT stops the walk before it indexes
// past the expected list, and each entry is compared with the name after the space, e.g. "Int
// revLow" gives "revLow". A missing field shows up in the final count check.
TEST(KobRecords, FieldTablesNameEveryFieldInWireOrder) {
  const std::vector<RecordCase> cases = allRecords();
  // Adding or removing a record type means changing this count along with allRecords.
  ASSERT_EQ(cases.size(), 18u);
  for (const RecordCase& c : cases) {
    ZUVI::FieldNames table = c.table();
    size_t i = 0;
    for (; table[i][0] != '\0'; ++i) {
      ASSERT_LT(i, c.fields.size()) << c.name;
      const std::string& expected = c.fields[i];
      EXPECT_EQ(table[i], expected.substr(expected.find(' ') + 1)) << c.name << " field " << i;
    }
    EXPECT_EQ(i, c.fields.size()) << c.name;
  }
}

// A default record must store exactly the listed kinds in order, so each field goes through the
// inserter operation of its own type, e.g. a sequence of records as "Sequence" and a vector of
// ints as "IntVector".
TEST(KobRecords, EachFieldTravelsWithTheOperationOfItsType) {
  for (const RecordCase& c : allRecords()) {
    EXPECT_EQ(c.defaultFields(), c.fields) << c.name;
  }
}

TEST(KobRecords, StoreAndLoadRoundTripValuesAndDefaults) {
  for (const RecordCase& c : allRecords()) {
    SCOPED_TRACE(c.name);
    c.checkRoundTrips();
  }
}

// Fixed text of a default CommitResult. A nested record shows as "Record name" followed by its own
// push and pop, a record sequence stores only its count of 0, and empty strings are quoted.
TEST(KobRecords, DefaultCommitResultStoresZerosEmptyTextsAndNoChanges) {
  EXPECT_EQ(storedText(kob::CommitResult()),
            "push\n"
            "Int errorCode=0\n"
            "WString errorMessage=\"\"\n"
            "Record revision\n"
            "push\n"
            "Record branchRev\npush\nInt branch=0\nInt rev=0\npop\n"
            "Record parentRev\npush\nInt branch=0\nInt rev=0\npop\n"
            "Record info\npush\nWString author=\"\"\nWString comment=\"\"\npop\n"
            "WString ctime=\"\"\n"
            "Int catid=0\n"
            "Sequence changes=0\n"
            "pop\n"
            "pop\n");
}

// values[1] was built with three dimensions, so its indices must come back as I0, I1 and I2 in
// that order; the element label checks that text outside ASCII survives.
TEST(KobRecords, MultiDimensionalChangeSetComesBackWithEveryDomainInOrder) {
  kob::ChangeSet loaded;
  roundTrip(sampleChangeSet(), loaded);
  ASSERT_EQ(loaded.values.size(), 2u);
  const kob::Identifier& id = loaded.values[1].id;
  ASSERT_EQ(id.indices.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(id.indices[i].name, L"I" + std::to_wstring(i));
    EXPECT_EQ(id.indices[i].elementSpace, L"I" + std::to_wstring(i) + L"Space");
  }
  EXPECT_EQ(id.elementRange.alternateESName, L"altRange");
  EXPECT_TRUE(loaded.final);
  EXPECT_EQ(loaded.elements[0].elementLabels[1], L"K\u00f6ln");
}

// The target starts with two value entries and the packet carries one, so the load must shrink the
// sequence. The one left is the sample's former second entry, which keeps its three indices.
TEST(KobRecords, LoadingAShorterSequenceLeavesExactlyItsElements) {
  kob::ChangeSet shorter = sampleChangeSet();
  shorter.values.erase(shorter.values.begin());
  shorter.values[0].id.name = L"Other";

  kob::ChangeSet target = sampleChangeSet();
  roundTrip(shorter, target);
  ASSERT_EQ(target.values.size(), 1u);
  EXPECT_EQ(target.values[0].id.name, L"Other");
  EXPECT_EQ(target.values[0].id.indices.size(), 3u);
  EXPECT_EQ(storedText(target), storedText(shorter));
}

// The recording announces 2^60 value records but carries only one. Loading must fail with a
// runtime_error mentioning "past the end" once the data runs out, instead of sizing the sequence
// to the announced count first.
TEST(KobRecords, SequenceCountsBeyondThePacketFailWithoutAllocatingThem) {
  // A change set whose values count announces far more records than follow.
  RecordingInserter forged;
  forged.pushFieldNames(kob::ChangeSet::fieldNameTable);
  // seqNo and final come first, matching the field order of ChangeSet's table.
  forged.insertInt(0, 1);
  forged.insertBool(1, false);
  forged.beginRecordSequence(2, std::uint64_t{1} << 60);
  forged.nextRecord(sampleIdentifierValues(1));

  kob::ChangeSet target;
  RecordingExtractor extractor(forged);
  try {
    target.load(extractor);
    FAIL() << "loaded a truncated change set";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("past the end"), std::string::npos) << e.what();
  }
  EXPECT_EQ(target.values.size(), 2u);  // the one read and the one that failed
}

// A change to nested sequences of a copy must not reach the original. After move construction and
// move assignment, the sources' sequence and string members must be empty.
TEST(KobRecords, CopiesAreDeepAndMovesLeaveTheSourceEmpty) {
  kob::ChangeSet original = sampleChangeSet();
  kob::ChangeSet copy = original;
  copy.values[0].id.indices[0].name = L"changed";
  copy.elements[0].elementNumbers.push_back(9);
  EXPECT_EQ(original.values[0].id.indices[0].name, L"I0");
  EXPECT_EQ(original.elements[0].elementNumbers.size(), 2u);

  kob::ChangeSet moved = std::move(copy);
  EXPECT_TRUE(copy.values.empty());
  EXPECT_TRUE(copy.elements.empty());
  EXPECT_EQ(moved.values[0].id.indices[0].name, L"changed");

  kob::UserAuthenticationToken token = sampleToken();
  kob::UserAuthenticationToken assigned;
  assigned = std::move(token);
  EXPECT_TRUE(token.user.empty());
  EXPECT_TRUE(token.roles.empty());
  EXPECT_EQ(assigned.roles, (std::vector<std::int32_t>{1, 7}));
}

}  // namespace
}  // namespace kobtest
