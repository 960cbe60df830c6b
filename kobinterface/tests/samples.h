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

}  // namespace kobtest

#endif  // KOBINTERFACE_TESTS_SAMPLES_H_
