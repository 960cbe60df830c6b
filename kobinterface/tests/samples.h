// Test helpers for the service's records: sample values with every field
// away from its default, and a text form of what a record writes, so that
// two records can be compared through what travels on the wire.
#ifndef KOBINTERFACE_TESTS_SAMPLES_H_
#define KOBINTERFACE_TESTS_SAMPLES_H_

#include <string>
#include <vector>

#include "kobinterface/kobrecords.h"
#include "recordingcursors.h"

namespace kobtest {

kob::BranchRev sampleBranchRev(int branch, int rev);
kob::CommitInfo sampleCommitInfo();
kob::SetDomain sampleSetDomain(const std::wstring& name);
kob::Identifier sampleIdentifier(int dimensions);
kob::IdentifierValues sampleIdentifierValues(int dimensions);
kob::ChangeSet sampleChangeSet();
kob::Revision sampleRevision();
kob::BranchInfo sampleBranchInfo();
kob::CategoryInfo sampleCategoryInfo();
kob::CommitResult sampleCommitResult();
kob::AuthorizationProfile sampleAuthorizationProfile();
kob::UserAuthenticationToken sampleToken();

// The largest messages of the service's read methods, and of the
// arguments it accepts, in their ordinary shape: texts of the lengths the
// service writes (names, authors, comments, time stamps), numbers of every
// size.
std::vector<kob::BranchInfo> manyBranches(int count);
// Each revision lists the identifiers it changed.
std::vector<kob::Revision> manyRevisions(int count, int changesEach);
std::vector<kob::CategoryInfo> manyCategories(int count, int identifiersEach);
std::vector<kob::AuthorizationProfile> manyProfiles(int count, int entriesEach);
std::vector<kob::Identifier> manyIdentifiers(int count, int dimensions);
// What one change set of a pull holds at most.
inline constexpr int kPortion = 262144;
// A change set of kPortion values of one identifier: `dimensions` element
// numbers per value and a double or a text of 24 letters as its value.
kob::ChangeSet portionOfValues(int dimensions, bool texts);
// A change set of kPortion labels of one element space.
kob::ChangeSet portionOfLabels();
// Every value one tuple had, each with its revision.
kob::IdentifierValues manyValuesOfATuple(int count);

// One line per recorded operation: "push", "pop", "Kind field=value" with
// the value in a readable form (wide text as UTF-8 in quotes, vectors in
// brackets, sequences as their count).
std::string recordingText(const std::vector<zuvitest::Entry>& entries);

// The text of what `record` writes when it stores itself.
std::string storedText(const ZUVI::IRecord& record);

// "Kind field" of each value the record writes at its own level (nested
// records and sequence elements left out), in order.
std::vector<std::string> topLevelFields(const ZUVI::IRecord& record);

// `record` stored and loaded into `target`; the extractor must read every
// recorded entry.
void roundTrip(const ZUVI::IRecord& record, ZUVI::IRecord& target);

// The record's body in the binary encoding, and the body loaded into
// `target`.
std::vector<unsigned char> binaryBody(const ZUVI::IRecord& record);
void loadBinary(const std::vector<unsigned char>& body, ZUVI::IRecord& target);

// Whether two records, or two sequences of them, hold the same values: what
// they write in the binary encoding.
inline bool sameRecord(const ZUVI::IRecord& a, const ZUVI::IRecord& b) {
  return binaryBody(a) == binaryBody(b);
}
template <class Record>
bool sameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameRecord(a[i], b[i])) return false;
  }
  return true;
}

// The text of a JSON packet whose payload is what `record` stores (the
// compact form that travels, ending in a line feed), and such a text loaded
// into `target`.
std::string jsonText(const ZUVI::IRecord& record);
void loadJson(const std::string& text, ZUVI::IRecord& target);

// The member names of the payload object of a JSON packet text, in the
// writer's (sorted) order; throws std::runtime_error when the text does not
// parse or the payload is no object.
std::vector<std::string> jsonMemberNames(const std::string& text);

}  // namespace kobtest

#endif  // KOBINTERFACE_TESTS_SAMPLES_H_
