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
