// The error codes of the version-control service, one table: the code of
// every ZUVI::UserException the service raises, which an error reply (or the
// `errorCode` of a kob::CommitResult) carries to the client with a message.
//
// The numbers are part of the wire contract: clients test them, so a code
// keeps its number for ever, a code is never given another meaning, and a
// new refusal takes a new number in its range. Which method answers which
// code is written above each method in interfaces/*.zidl.
//
// Ranges: 1000-1002 the configuration file, at start-up (never on the wire);
// 1010-1043 the application database (connection, revision tables,
// deletion, authentication, settings and counters); 2010-2172 branches,
// categories and authorization profiles; 3001-3005 a finalised commit that
// failed, reported through CommitResult; 3010-3110 pulls, commits and the
// value log of a category connection; 5000-5020 the retrieval tasks of a
// pull. Codes below 1 are the remote-invocation library's own, never the
// service's: -1 no such object or method, -2 any other failure on the
// serving side, -3 (never sent) the connection closed while the call waited.
//
// The enumeration is unscoped, so that a code passes where the wire's int is
// wanted (ZUVI::UserException, CommitResult::errorCode); the service's
// refusal helpers take a Code, so that a bare number does not pass them.
#ifndef KOBINTERFACE_ERRORCODES_H_
#define KOBINTERFACE_ERRORCODES_H_

#include <cstdint>

namespace kob::error {

enum Code : std::int32_t {
  // --- The configuration file, at start-up -------------------------------------
  kUnknownDatabaseType = 1000,   // DBType names none of the four databases
  kInvalidTokenMarkers = 1001,   // TokenMarkers is not five 32-bit integers
  kConfigurationRefused = 1002,  // the file or one of its values is refused

  // --- The application database ---------------------------------------------------
  kDatabaseUnavailable = 1010,         // no database connection: none could be made, none
                                       //   came free within DBConnectionWait, or the
                                       //   application database's name is invalid
  kTooManyOpenDatabases = 1012,        // MaxOpenDatabases are open and every one in use
  kRevisionTablesNotCreated = 1020,    // the revision tables could not be created
  kDeleteDatabaseNotPermitted = 1030,  // no delete right on the database
  kDeleteDatabaseFailed = 1031,        // the deletion failed
  kInvalidToken = 1032,                // the token's digest does not match
  kExpiredToken = 1033,                // the token has expired
  kAccessNotPermitted = 1034,          // the token's roles may not access the database
  kSecretKey = 1041,                   // the key's value is never read remotely
  kSetValueFailed = 1042,              // the key is reserved, or the write failed
  kNextIntegerFailed = 1043,           // the counter could not be drawn

  // --- Branches ---------------------------------------------------------------------
  kBranchesUnreadable = 2010,        // the branches could not be read
  kBranchByNameUnreadable = 2020,    // no branch of that name could be read
  kBranchByIdUnreadable = 2030,      // no branch of that id could be read
  kBranchPointUnreadable = 2040,     // the branch of the branch point could not be read
  kBranchPointNotOnBranch = 2050,    // the branch point's revision is not on its branch
  kCreateBranchNotPermitted = 2051,  // no read-create right on the parent, or no auth
                                     //   right to assign the profile
  kProtectedBranch = 2052,           // the system, master or global branch would go
  kRemoveBranchNotPermitted = 2053,  // no delete (or read-write) right on a branch removed
  kRemoveBranchFailed = 2054,        // a deletion or range replacement failed
  kInvalidSnapshotRange = 2055,      // the snapshot branch or the revision do not fit
  kCreateBranchFailed = 2060,        // the creation failed, or the profile does not exist
  kBranchStatusFailed = 2061,        // no such branch, or the status change failed
  kBranchStatusNotPermitted = 2062,  // no write right on the branch
  kGlobalBranchUnreadable = 2070,    // the global branch could not be read
  kGlobalBranchNotPermitted = 2071,  // no write right on the system branch
  kGlobalBranchFailed = 2080,        // the global branch could not be set
  kRevisionsUnreadable = 2090,       // the revisions of a branch could not be read
  kRevisionsTooLarge = 2094,         // the revisions asked for take more than one answer
                                     //   may under the connection's packet bound

  // --- Categories -------------------------------------------------------------------
  kCategoriesUnreadable = 2091,        // the categories could not be read
  kCategoryByNameUnreadable = 2092,    // the category of that name could not be read
  kCategoryByIdUnreadable = 2093,      // the category of that id could not be read
  kUpdateCategoryNotPermitted = 2102,  // no create-delete right to replace a category
  kCreateCategoryNotPermitted = 2103,  // no create right for a new category
  kCategoryNameMissing = 2104,         // the category has no name
  kCategoryContentMissing = 2105,      // the category has no identifiers
  kElementSpaceNotCreated = 2110,      // an element space could not be created or read,
                                       //   or its declaration clashes with another's
  kDefaultValueNotCreated = 2119,      // a default value could not be numbered (creation)
  kIdentifierNotCreated = 2120,        // an identifier's tables could not be created, or
                                       //   two of its indices clash
  kCategoryNotWritten = 2121,          // the category could not be written
  kCategoryNotFound = 2131,            // no category of that name
  kReadCategoryNotPermitted = 2132,    // no read right on the category
  kIdentifiersNotInCategory = 2133,    // identifiers asked for that the category lacks
  kElementSpaceUnverified = 2140,      // an element space's stored definition could not
                                       //   be read (2140 - r for a verification result r)
  kElementSpaceMismatch = 2145,        // the element space's declaration matches no
                                       //   stored table, or clashes with another's
  kDefaultValueUnverified = 2149,      // a default value could not be numbered (connection)
  kIdentifierUnverified = 2150,        // an identifier's stored definition could not be
                                       //   read (2150 - r for a verification result r)
  kIdentifierMismatch = 2155,          // the identifier's declaration matches no stored
                                       //   table, or two of its indices clash

  // --- Authorization profiles -------------------------------------------------------
  kProfilesUnreadable = 2160,         // the profiles could not be read
  kCreateProfileFailed = 2161,        // the profile could not be created
  kCreateProfileRefused = 2162,       // no name or no entries, or no auth right
  kProfileByNameUnreadable = 2163,    // the profile of that name could not be read
  kProfileByIdUnreadable = 2164,      // the profile of that id could not be read
  kProfileStatusNotPermitted = 2165,  // no auth right on the system branch
  kProfileStatusFailed = 2166,        // no such profile, or the status change failed
  kBranchProfileFailed = 2170,        // no such branch or profile, or the change failed
  kBranchProfileNotPermitted = 2171,  // no auth right on the branch
  kSystemRevisionFailed = 2172,       // the revision recording the change on the system
                                      //   branch could not be added

  // --- A finalised commit, reported through CommitResult ----------------------------
  kCommitNotBegun = 3001,      // the commit's branch, category or elements could not be
                               //   read, or its transaction not begun (also answered by
                               //   PrepareCommitChangeSet and FinalizeCommit)
  kCommitBaseNotHead = 3002,   // the commit base is not the branch's head
  kRevisionNotAdded = 3003,    // the new revision could not be added
  kChangesNotWritten = 3004,   // a change set could not be written (the message is the
                               //   one of 3070, 3080, 3090 or 3100)
  kCommitNotCommitted = 3005,  // the transaction could not be committed

  // --- Pulls, commits and the value log of a category connection ------------------
  kPullNotPrepared = 3010,            // the category, the branch's history or its changed
                                      //   element spaces could not be read
  kPullIdentifiersUnreadable = 3020,  // the identifiers changed could not be read
  kNoPull = 3030,                     // no pull prepared on this category connection
  kReadNotPermitted = 3031,           // no read right on the branch
  kPulledBranchMissing = 3032,        // the branch does not exist, or was deleted while
                                      //   it was pulled
  kChangeTooLarge = 3033,             // a label or value, with the records that carry it,
                                      //   takes more than a change set may under the
                                      //   connection's packet bound; the pull is dropped
  kCategoryReplaced = 3035,           // the category was replaced since it was connected to
  kWrongPull = 3040,                  // another change set id than the pull prepared
  kChangeSetOutOfSequence = 3050,     // a change set's number does not follow the last one
  kWriteNotPermitted = 3051,          // no write right on the branch
  kNoCommit = 3052,                   // no commit prepared on this category connection
  kCommitTooLarge = 3055,             // MaxCommitChanges or MaxCommitBytes passed; dropped
  kCommitRoomFull = 3056,             // no room among the commits in flight within the
                                      //   call's wait; the commit is kept, the change set
                                      //   may be sent again
  kAlreadyFinal = 3060,               // a change set after the final one
  kCommitBeingWritten = 3061,         // the commit is already being written
  kUnknownElementSpace = 3070,        // labels for an element space not in the category
  kChangesRefused = 3080,             // labels, values or numbers the commit cannot store,
                                      //   or labels not written
  kUnknownIdentifier = 3090,          // an identifier not in the category
  kValueLogUnreadable = 3091,         // the value log could not be read
  kValueLogTooLarge = 3092,           // the value log takes more than one answer may under
                                      //   the connection's packet bound
  kValuesNotWritten = 3100,           // an identifier's values could not be written
  kNoFinalChangeSet = 3110,           // finalised without a final change set; dropped

  // --- The retrieval tasks of a pull ----------------------------------------------------
  kPullTasksFailed = 5000,      // retrieval tasks failed; the message lists them with
                                //   their codes 5010, 5011 and 5020, which never reach
                                //   the client alone
  kActiveSetNotCreated = 5010,  // an element space's active set could not be made
  kLabelsUnreadable = 5011,     // an element space's labels could not be read
  kValuesUnreadable = 5020,     // an identifier's values could not be read
};

}  // namespace kob::error

#endif  // KOBINTERFACE_ERRORCODES_H_
