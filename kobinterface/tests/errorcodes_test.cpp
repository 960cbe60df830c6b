// The numbers of the service's error codes. Clients test them, and the
// README and the service's tests name them, so a constant that changed its
// number would leave every client reading another refusal: each stays as
// it is, and no two codes share a number.
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kobinterface/errorcodes.h"

namespace {

// Every constant is checked twice: against the number it must keep, and against the numbers of all
// constants checked before it, so that no two codes share a number.
TEST(ErrorCodes, KeepTheirNumbers) {
  // One expected entry: the constant itself, the number it must have, and its spelled name, which
  // goes only into failure messages.
  struct Row {
    kob::error::Code code;
    std::int32_t number;
    const char* name;
  };
// Writing kob::error::name makes the test stop compiling if a constant is renamed or removed, and
// #name turns the same token into the text that failure messages print.
#define CODE(name, number) \
  { kob::error::name, number, #name }
  // Rows need not be sorted by number: kRevisionsTooLarge (2094) comes before
  // kCategoriesUnreadable (2091). The uniqueness check goes through a map, so order does not
  // matter. A constant that has no row here is not checked at all.
  const Row rows[] = {
      CODE(kUnknownDatabaseType, 1000),
      CODE(kInvalidTokenMarkers, 1001),
      CODE(kConfigurationRefused, 1002),
      CODE(kDatabaseUnavailable, 1010),
      CODE(kTooManyOpenDatabases, 1012),
      CODE(kRevisionTablesNotCreated, 1020),
      CODE(kDeleteDatabaseNotPermitted, 1030),
      CODE(kDeleteDatabaseFailed, 1031),
      CODE(kInvalidToken, 1032),
      CODE(kExpiredToken, 1033),
      CODE(kAccessNotPermitted, 1034),
      CODE(kSecretKey, 1041),
      CODE(kSetValueFailed, 1042),
      CODE(kNextIntegerFailed, 1043),
      CODE(kBranchesUnreadable, 2010),
      CODE(kBranchByNameUnreadable, 2020),
      CODE(kBranchByIdUnreadable, 2030),
      CODE(kBranchPointUnreadable, 2040),
      CODE(kBranchPointNotOnBranch, 2050),
      CODE(kCreateBranchNotPermitted, 2051),
      CODE(kProtectedBranch, 2052),
      CODE(kRemoveBranchNotPermitted, 2053),
      CODE(kRemoveBranchFailed, 2054),
      CODE(kInvalidSnapshotRange, 2055),
      CODE(kCreateBranchFailed, 2060),
      CODE(kBranchStatusFailed, 2061),
      CODE(kBranchStatusNotPermitted, 2062),
      CODE(kGlobalBranchUnreadable, 2070),
      CODE(kGlobalBranchNotPermitted, 2071),
      CODE(kGlobalBranchFailed, 2080),
      CODE(kRevisionsUnreadable, 2090),
      CODE(kRevisionsTooLarge, 2094),
      CODE(kCategoriesUnreadable, 2091),
      CODE(kCategoryByNameUnreadable, 2092),
      CODE(kCategoryByIdUnreadable, 2093),
      CODE(kUpdateCategoryNotPermitted, 2102),
      CODE(kCreateCategoryNotPermitted, 2103),
      CODE(kCategoryNameMissing, 2104),
      CODE(kCategoryContentMissing, 2105),
      CODE(kElementSpaceNotCreated, 2110),
      CODE(kDefaultValueNotCreated, 2119),
      CODE(kIdentifierNotCreated, 2120),
      CODE(kCategoryNotWritten, 2121),
      CODE(kCategoryNotFound, 2131),
      CODE(kReadCategoryNotPermitted, 2132),
      CODE(kIdentifiersNotInCategory, 2133),
      CODE(kElementSpaceUnverified, 2140),
      CODE(kElementSpaceMismatch, 2145),
      CODE(kDefaultValueUnverified, 2149),
      CODE(kIdentifierUnverified, 2150),
      CODE(kIdentifierMismatch, 2155),
      CODE(kProfilesUnreadable, 2160),
      CODE(kCreateProfileFailed, 2161),
      CODE(kCreateProfileRefused, 2162),
      CODE(kProfileByNameUnreadable, 2163),
      CODE(kProfileByIdUnreadable, 2164),
      CODE(kProfileStatusNotPermitted, 2165),
      CODE(kProfileStatusFailed, 2166),
      CODE(kBranchProfileFailed, 2170),
      CODE(kBranchProfileNotPermitted, 2171),
      CODE(kSystemRevisionFailed, 2172),
      CODE(kCommitNotBegun, 3001),
      CODE(kCommitBaseNotHead, 3002),
      CODE(kRevisionNotAdded, 3003),
      CODE(kChangesNotWritten, 3004),
      CODE(kCommitNotCommitted, 3005),
      CODE(kPullNotPrepared, 3010),
      CODE(kPullIdentifiersUnreadable, 3020),
      CODE(kNoPull, 3030),
      CODE(kReadNotPermitted, 3031),
      CODE(kPulledBranchMissing, 3032),
      CODE(kChangeTooLarge, 3033),
      CODE(kCategoryReplaced, 3035),
      CODE(kWrongPull, 3040),
      CODE(kChangeSetOutOfSequence, 3050),
      CODE(kWriteNotPermitted, 3051),
      CODE(kNoCommit, 3052),
      CODE(kCommitTooLarge, 3055),
      CODE(kCommitRoomFull, 3056),
      CODE(kAlreadyFinal, 3060),
      CODE(kCommitBeingWritten, 3061),
      CODE(kUnknownElementSpace, 3070),
      CODE(kChangesRefused, 3080),
      CODE(kUnknownIdentifier, 3090),
      CODE(kValueLogUnreadable, 3091),
      CODE(kValueLogTooLarge, 3092),
      CODE(kValuesNotWritten, 3100),
      CODE(kNoFinalChangeSet, 3110),
      CODE(kPullTasksFailed, 5000),
      CODE(kActiveSetNotCreated, 5010),
      CODE(kLabelsUnreadable, 5011),
      CODE(kValuesUnreadable, 5020),
  };
#undef CODE
  // Maps each number already seen to the name of the first constant that had it.
  std::map<std::int32_t, std::string> named;
  for (const Row& row : rows) {
    // The cast compares the numeric value of the code. On a mismatch the message names the
    // constant, not just the two numbers.
    EXPECT_EQ(static_cast<std::int32_t>(row.code), row.number) << row.name;
    // The key is the constant's real value, not row.number, so a clash is caught even when the
    // expected numbers in the table differ. When the key is already present, emplace inserts
    // nothing, returns false, and `first` points at the earlier entry. For example, if two
    // constants were both 1042, the second one's failure would name the first.
    const auto [first, fresh] = named.emplace(static_cast<std::int32_t>(row.code), row.name);
    EXPECT_TRUE(fresh) << row.name << " has the number of " << first->second;
  }
}

}  // namespace
