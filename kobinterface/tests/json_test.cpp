// The service's records in the JSON encoding: golden packet texts for the
// records that travel most (members named after the fields, in the writer's
// sorted order), defaults and missing members, and bodies of the wrong kind
// or cut short.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/smartptr.h"
#include "jsonenc/packetprotocol.h"
#include "kobinterface/kobrecords.h"
#include "samples.h"

namespace kobtest {
namespace {

// The packet text whose payload is `members`.
std::string packet(const std::string& members) { return "{\"payload\":" + members + "}\n"; }

// CommitInfo of the samples: "Jürgen", "first €".
const std::string kInfo = R"({"author":"J)"
                          "\xc3\xbc"
                          R"(rgen","comment":"first )"
                          "\xe2\x82\xac"
                          R"("})";

TEST(KobJsonRecords, UserAuthenticationToken) {
  EXPECT_EQ(jsonText(sampleToken()),
            packet(R"({"expiration":1893456000,"roles":[1,7],"tokenHash":"00ff","user":"ann"})"));
}

TEST(KobJsonRecords, BranchInfo) {
  EXPECT_EQ(jsonText(sampleBranchInfo()),
            packet(R"({"active":true,"authId":2,"ctime":"2024-05-02","head":44,"id":3,"info":)" +
                   kInfo + R"(,"name":"feature","parentRev":{"branch":1,"rev":40}})"));
}

// The revision inside holds a sequence of records (its changes).
TEST(KobJsonRecords, CommitResultWithItsRevisionsChanges) {
  const std::string revision =
      R"({"branchRev":{"branch":2,"rev":17},"catid":9,)"
      R"("changes":[{"card":12,"name":"Demand"},{"card":12,"name":"Supply"}],)"
      R"("ctime":"2024-05-01 12:00:00","info":)" +
      kInfo + R"(,"parentRev":{"branch":1,"rev":16}})";
  EXPECT_EQ(jsonText(sampleCommitResult()),
            packet(R"({"errorCode":3005,"errorMessage":"commit failed: )"
                   "\xc3\xa9"
                   R"(","revision":)" +
                   revision + "}"));
}

TEST(KobJsonRecords, AuthorizationProfileWithItsSequenceOfEntries) {
  EXPECT_EQ(jsonText(sampleAuthorizationProfile()),
            packet(R"({"authorizations":[{"category":1,"permission":137,"role":-1},)"
                   R"({"category":1,"permission":137,"role":7}],"id":2,"name":"readers"})"));
}

TEST(KobJsonRecords, ChangeSetWithNestedSequences) {
  kob::ChangeSet cs;
  cs.seqNo = 4;
  cs.final = true;
  cs.values = {sampleIdentifierValues(1)};
  cs.elements = sampleChangeSet().elements;
  const std::string identifier =
      R"({"alternateName":"demand","datatype":"double","defaultValue":"0",)"
      R"("elementRange":{"alternateESName":"altRange","elementSpace":"RangeSpace","isInteger":true,"name":"Range"},)"
      R"("indices":[{"alternateESName":"altI0","elementSpace":"I0Space","isInteger":false,"name":"I0"}],)"
      R"("isRootSet":true,"name":"Demand","order":3})";
  const std::string expected = packet(
      R"({"elements":[{"elementLabels":["Amsterdam","K)"
      "\xc3\xb6"
      R"(ln"],"elementNumbers":[1,-2],)"
      R"("elementSpace":"Cities"}],"final":true,"seqNo":4,)"
      R"("values":[{"doubleValues":[1.50,-0.250],"id":)" +
      identifier +
      R"(,"intValues":[7],"isSnapshot":true,"revision":[5,6],"stringValues":["a",""],"tuples":[1,2,-3,4]}]})");
  EXPECT_EQ(jsonText(cs), expected);

  kob::ChangeSet loaded;
  loadJson(expected, loaded);
  EXPECT_EQ(storedText(loaded), storedText(cs));
}

TEST(KobJsonRecords, AStoredRecordIsItsStyledTextWithoutPayload) {
  Common::SmartPtr<JsonEncoding::PacketProtocol> protocol(
      new JsonEncoding::PacketProtocol(nullptr, "UTF-8"));
  const kob::UserAuthenticationToken token = sampleToken();
  std::vector<unsigned char> bytes;
  protocol->storeRecord(&token, bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "{\n"
            "   \"expiration\" : 1893456000,\n"
            "   \"roles\" : [ 1, 7 ],\n"
            "   \"tokenHash\" : \"00ff\",\n"
            "   \"user\" : \"ann\"\n"
            "}\n");
  kob::UserAuthenticationToken loaded;
  protocol->loadRecord(&loaded, bytes);
  EXPECT_EQ(storedText(loaded), storedText(token));
}

TEST(KobJsonRecords, DefaultsAreWrittenInFullAndMissingMembersReadAsDefaults) {
  EXPECT_EQ(
      jsonText(kob::CommitResult()),
      packet(R"({"errorCode":0,"errorMessage":"","revision":{"branchRev":{"branch":0,"rev":0},)"
             R"("catid":0,"changes":[],"ctime":"","info":{"author":"","comment":""},)"
             R"("parentRev":{"branch":0,"rev":0}}})"));
  EXPECT_EQ(jsonText(kob::ChangeSet()),
            packet(R"({"elements":[],"final":false,"seqNo":0,"values":[]})"));
  EXPECT_EQ(jsonText(kob::UserAuthenticationToken()),
            packet(R"({"expiration":0,"roles":[],"tokenHash":"","user":""})"));

  // A peer that leaves members out (or sends null) gets the defaults, also
  // over fields that held values before.
  for (const char* members : {"{}", "null", R"({"revision":{"changes":null}})"}) {
    kob::CommitResult result = sampleCommitResult();
    loadJson(packet(members), result);
    EXPECT_EQ(storedText(result), storedText(kob::CommitResult())) << members;
  }
  kob::ChangeSet changeSet = sampleChangeSet();
  loadJson(packet(R"({"values":[{}],"elements":[]})"), changeSet);
  kob::ChangeSet oneDefault;
  oneDefault.values.resize(1);
  EXPECT_EQ(storedText(changeSet), storedText(oneDefault));
}

// The what() of the exception that loading `text` into a fresh R raises;
// "" when none.
template <class R>
std::string loadError(const std::string& text) {
  R target;
  try {
    loadJson(text, target);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Members of the wrong kind, numbers out of range and texts cut short fail
// with the encoding's errors; a JSON sequence's count is the size of the
// array that the text holds, so it cannot announce more than the packet.
TEST(KobJsonRecords, WrongKindsAndCutTextsFailWithTheEncodingsErrors) {
  using Load = std::function<std::string(const std::string&)>;
  const Load token = loadError<kob::UserAuthenticationToken>;
  const Load changeSet = loadError<kob::ChangeSet>;
  const Load commitResult = loadError<kob::CommitResult>;
  struct Case {
    const char* payload;
    const Load& load;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"roles":"x"})", token, "json object is not an array"},
      {R"({"expiration":"12"})", token, "Type is not convertible to int"},
      {R"({"user":3})", token, "Type is not convertible to string"},
      {R"({"values":{"a":1}})", changeSet, "json object is not an array"},
      {R"({"values":[1]})", changeSet, "Json::Value::operator[] needs an object or null"},
      {R"({"values":[{"id":{"indices":"x"}}]})", changeSet, "json object is not an array"},
      {R"({"elements":[{"elementNumbers":[1,"x"]}]})", changeSet, "Type is not convertible to int"},
      {R"({"seqNo":5000000000})", changeSet, "long out of integer range"},
      {R"({"revision":5})", commitResult, "Json::Value::operator[] needs an object or null"},
      {R"({"revision":{"changes":[{"card":1e10}]}})", commitResult, "double out of integer range"},
      {R"([1])", commitResult, "received a message without further payload"},
      {R"({"errorCode":1,"revision":{"catid":)", commitResult, "json parse error"},
      {R"({"errorCode":1)", commitResult, "json parse error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.load(std::string("{\"payload\":") + c.payload + "}"), c.error) << c.payload;
  }

  // A stored record cut short.
  Common::SmartPtr<JsonEncoding::PacketProtocol> protocol(
      new JsonEncoding::PacketProtocol(nullptr, "UTF-8"));
  const kob::CommitResult result = sampleCommitResult();
  std::vector<unsigned char> bytes;
  protocol->storeRecord(&result, bytes);
  bytes.resize(bytes.size() / 2);
  kob::CommitResult target;
  try {
    protocol->loadRecord(&target, bytes);
    ADD_FAILURE() << "a cut record loaded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "json parse error");
  }
}

}  // namespace
}  // namespace kobtest
