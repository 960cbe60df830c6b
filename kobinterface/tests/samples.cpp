// Sample records and the text form of recorded records (see samples.h).
#include "samples.h"

#include "binenc/packetprotocol.h"
#include "common/ucstransformer.h"
#include "json/reader.h"
#include "json/value.h"
#include "jsonenctest.h"

#include <cstdint>
#include <cwchar>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kobtest {

kob::BranchRev sampleBranchRev(int branch, int rev) {
  kob::BranchRev r;
  r.branch = branch;
  r.rev = rev;
  return r;
}

// Both texts contain characters outside ASCII, so round trips check that they survive the UTF-8
// conversions.
kob::CommitInfo sampleCommitInfo() {
  kob::CommitInfo c;
  c.author = L"J\u00fcrgen";
  c.comment = L"first \u20ac";
  return c;
}

// Every field follows from name. isInteger is true for odd lengths: "I" and "Range" give true,
// "I0" gives false.
kob::SetDomain sampleSetDomain(const std::wstring& name) {
  kob::SetDomain d;
  d.name = name;
  d.elementSpace = name + L"Space";
  d.alternateESName = L"alt" + name;
  d.isInteger = name.size() % 2 == 1;
  return d;
}

// Adds dimensions index domains named I0, I1 and so on, so the count and order of indices can be
// checked after loading.
kob::Identifier sampleIdentifier(int dimensions) {
  kob::Identifier id;
  id.name = L"Demand";
  id.alternateName = L"demand";
  for (int i = 0; i < dimensions; ++i)
    id.indices.push_back(sampleSetDomain(L"I" + std::to_wstring(i)));
  id.datatype = L"double";
  id.elementRange = sampleSetDomain(L"Range");
  id.order = 3;
  id.isRootSet = true;
  id.defaultValue = L"0";
  return id;
}

// Every vector is non-empty and includes a negative tuple and an empty string, so none of them
// matches the defaults.
kob::IdentifierValues sampleIdentifierValues(int dimensions) {
  kob::IdentifierValues v;
  v.id = sampleIdentifier(dimensions);
  v.isSnapshot = true;
  v.tuples = {1, 2, -3, 4};
  v.intValues = {7};
  v.doubleValues = {1.5, -0.25};
  v.stringValues = {L"a", L""};
  v.revision = {5, 6};
  return v;
}

// The two value entries differ only in dimension count, 2 and 3. Tests rely on the
// three-dimensional one being at index 1.
kob::ChangeSet sampleChangeSet() {
  kob::ChangeSet cs;
  cs.seqNo = 4;
  cs.final = true;
  cs.values = {sampleIdentifierValues(2), sampleIdentifierValues(3)};
  kob::ElementValues e;
  e.elementSpace = L"Cities";
  e.elementNumbers = {1, -2};
  e.elementLabels = {L"Amsterdam", L"K\u00f6ln"};
  cs.elements = {e};
  return cs;
}

// The two changes differ only in name, which lets order mistakes show in the stored text.
kob::Revision sampleRevision() {
  kob::Revision r;
  r.branchRev = sampleBranchRev(2, 17);
  r.parentRev = sampleBranchRev(1, 16);
  r.info = sampleCommitInfo();
  r.ctime = L"2024-05-01 12:00:00";
  r.catid = 9;
  kob::IdentifierChange c;
  c.name = L"Demand";
  c.card = 12;
  r.changes = {c, c};
  r.changes[1].name = L"Supply";
  return r;
}

kob::BranchInfo sampleBranchInfo() {
  kob::BranchInfo b;
  b.id = 3;
  b.name = L"feature";
  b.info = sampleCommitInfo();
  b.ctime = L"2024-05-02";
  b.authId = 2;
  b.parentRev = sampleBranchRev(1, 40);
  b.head = 44;
  b.active = true;
  return b;
}

kob::CategoryInfo sampleCategoryInfo() {
  kob::CategoryInfo c;
  c.id = 5;
  c.name = L"Sales";
  c.author = L"ann";
  c.revision = 8;
  kob::IdentifierTableInfo t;
  t.name = L"Demand";
  t.tableName = L"id_5_demand";
  t.revision = 8;
  c.identifiers = {t};
  return c;
}

kob::CommitResult sampleCommitResult() {
  kob::CommitResult r;
  r.errorCode = 3005;
  r.errorMessage = L"commit failed: \u00e9";
  r.revision = sampleRevision();
  return r;
}

// The two entries differ only in role, -1 then 7.
kob::AuthorizationProfile sampleAuthorizationProfile() {
  kob::AuthorizationProfile p;
  p.id = 2;
  p.name = L"readers";
  kob::RoleCategoryAuthorization a;
  a.role = -1;
  a.category = 1;
  a.permission = 0x089;
  p.authorizations = {a, a};
  p.authorizations[1].role = 7;
  return p;
}

kob::UserAuthenticationToken sampleToken() {
  kob::UserAuthenticationToken t;
  t.user = L"ann";
  t.roles = {1, 7};
  t.expiration = 1893456000;
  t.tokenHash = L"00ff";
  return t;
}

namespace {

// Appends n in decimal, e.g. numbered(L"scenario-", 4) gives "scenario-4".
std::wstring numbered(const wchar_t* text, int n) { return text + std::to_wstring(n); }

// A time stamp as the service writes it.
std::wstring stamp(int n) {
  wchar_t text[32];
  std::swprintf(text, 32, L"2024-%02d-%02d %02d:%02d:%02d", 1 + n % 12, 1 + n % 28, n % 24,
                n % 60, (n * 7) % 60);
  return text;
}

// The author cycles through 40 names, while the comment stays distinct for each n.
kob::CommitInfo commitInfo(int n) {
  kob::CommitInfo info;
  info.author = numbered(L"planner", n % 40);
  info.comment = numbered(L"monthly figures of region ", n);
  return info;
}

}  // namespace

// Entries with i % 5 == 0 are inactive, index 0 included; ids start at 3 and the parent revisions
// rise by 3.
std::vector<kob::BranchInfo> manyBranches(int count) {
  std::vector<kob::BranchInfo> branches(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    kob::BranchInfo& b = branches[static_cast<std::size_t>(i)];
    b.id = 3 + i;
    b.name = numbered(L"scenario-", i);
    b.info = commitInfo(i);
    b.ctime = stamp(i);
    b.authId = 1 + i % 7;
    b.parentRev = sampleBranchRev(2, 100 + i * 3);
    b.head = 50000 + i;
    b.active = i % 5 != 0;
  }
  return branches;
}

// All revisions sit on branch 7, each with its parent one below it; change cards fall in 1..5000.
std::vector<kob::Revision> manyRevisions(int count, int changesEach) {
  std::vector<kob::Revision> revisions(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    kob::Revision& r = revisions[static_cast<std::size_t>(i)];
    r.branchRev = sampleBranchRev(7, 1000 + i);
    r.parentRev = sampleBranchRev(7, 999 + i);
    r.info = commitInfo(i);
    r.ctime = stamp(i);
    r.catid = 1 + i % 4;
    for (int k = 0; k < changesEach; ++k) {
      kob::IdentifierChange change;
      change.name = numbered(L"Demand", k);
      change.card = 1 + (i * 31 + k * 7) % 5000;
      r.changes.push_back(change);
    }
  }
  return revisions;
}

// The table revisions are the category revision minus 0, 1 or 2 in turn, and the table names embed
// the category id and k.
std::vector<kob::CategoryInfo> manyCategories(int count, int identifiersEach) {
  std::vector<kob::CategoryInfo> categories(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    kob::CategoryInfo& c = categories[static_cast<std::size_t>(i)];
    c.id = 2 + i;
    c.name = numbered(L"plan", i);
    c.author = numbered(L"planner", i % 40);
    c.revision = 100 + i;
    for (int k = 0; k < identifiersEach; ++k) {
      kob::IdentifierTableInfo t;
      t.name = numbered(L"Demand", k);
      t.tableName = L"id_" + std::to_wstring(c.id) + L"_demand" + std::to_wstring(k);
      t.revision = c.revision - k % 3;
      c.identifiers.push_back(t);
    }
  }
  return categories;
}

// Roles start at -1 for k = 0, and permissions are masked to ten bits.
std::vector<kob::AuthorizationProfile> manyProfiles(int count, int entriesEach) {
  std::vector<kob::AuthorizationProfile> profiles(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    kob::AuthorizationProfile& p = profiles[static_cast<std::size_t>(i)];
    p.id = 2 + i;
    p.name = numbered(L"profile ", i);
    for (int k = 0; k < entriesEach; ++k) {
      kob::RoleCategoryAuthorization a;
      a.role = k - 1;
      a.category = 1 + k % 9;
      a.permission = (k * 37) & 0x3ff;
      p.authorizations.push_back(a);
    }
  }
  return profiles;
}

std::vector<kob::Identifier> manyIdentifiers(int count, int dimensions) {
  std::vector<kob::Identifier> identifiers;
  for (int i = 0; i < count; ++i) {
    kob::Identifier id = sampleIdentifier(dimensions);
    id.name = numbered(L"Demand", i);
    id.alternateName = numbered(L"demand", i);
    identifiers.push_back(id);
  }
  return identifiers;
}

// Fills kPortion rows, each with dimensions tuple entries and one value and revision. The fixed
// seed 7 makes the data identical on every call. Only one of doubleValues and stringValues is
// filled, depending on texts.
kob::ChangeSet portionOfValues(int dimensions, bool texts) {
  kob::ChangeSet set;
  set.seqNo = 1;
  set.final = true;
  set.values.resize(1);
  kob::IdentifierValues& values = set.values[0];
  values.id = sampleIdentifier(dimensions);
  values.id.datatype = texts ? L"string" : L"double";
  values.isSnapshot = true;
  std::mt19937 random(7);
  for (int i = 0; i < kPortion; ++i) {
    for (int d = 0; d < dimensions; ++d) values.tuples.push_back(1 + random() % 50000);
    if (texts) {
      std::wstring text;
      for (int k = 0; k < 24; ++k) text += static_cast<wchar_t>(L'a' + random() % 26);
      values.stringValues.push_back(text);
    } else {
      // Nine digits: within the 15 the JSON writers print, so exact again
      // when read back.
      values.doubleValues.push_back(static_cast<double>(random() % 1000000000) / 1000);
    }
    values.revision.push_back(1 + random() % 5000);
  }
  return set;
}

// Element numbers start at 1, and label numbers start at 1000000, so all labels have the same
// length until i reaches 9000000.
kob::ChangeSet portionOfLabels() {
  kob::ChangeSet set;
  set.seqNo = 0;
  kob::ElementValues labels;
  labels.elementSpace = L"Products";
  for (int i = 0; i < kPortion; ++i) {
    labels.elementNumbers.push_back(1 + i);
    labels.elementLabels.push_back(numbered(L"product ", 1000000 + i));
  }
  set.elements = {labels};
  return set;
}

// One tuple of three indices paired with count values and count revisions.
kob::IdentifierValues manyValuesOfATuple(int count) {
  kob::IdentifierValues values;
  values.id = sampleIdentifier(3);
  values.tuples = {4, 17, 302};
  for (int i = 0; i < count; ++i) {
    values.doubleValues.push_back(i * 0.5);
    values.revision.push_back(1000 + 2 * i);
  }
  return values;
}

namespace {

// Throws logic_error if the transformer cannot open UTF-8, so text never passes unconverted.
std::string utf8(const std::wstring& text) {
  Common::UCSTransformer transformer;
  if (!transformer.open("UTF-8")) throw std::logic_error("no UTF-8 conversion");
  std::string out;
  transformer.encodeTo(text, out);
  return out;
}

// Comma-separated without spaces, e.g. {1, 7} gives "[1,7]".
template <class T>
std::string list(const std::vector<T>& values) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  out << "]";
  return out.str();
}

// The kind decides which type std::any_cast expects, and a mismatch throws std::bad_any_cast.
// Record and NextRecord entries carry no value of their own, so they give an empty text and no
// "=".
std::string valueText(const zuvitest::Entry& e) {
  const std::string& k = e.kind;
  if (k == "Int") return std::to_string(std::any_cast<std::int32_t>(e.value));
  if (k == "Bool") return std::any_cast<bool>(e.value) ? "true" : "false";
  if (k == "WString") return "\"" + utf8(std::any_cast<std::wstring>(e.value)) + "\"";
  if (k == "Sequence") return std::to_string(std::any_cast<std::uint64_t>(e.value));
  if (k == "IntVector") return list(std::any_cast<std::vector<std::int32_t>>(e.value));
  if (k == "DoubleVector") return list(std::any_cast<std::vector<double>>(e.value));
  if (k == "WStringVector") {
    std::vector<std::string> texts;
    for (const auto& w : std::any_cast<std::vector<std::wstring>>(e.value)) {
      texts.push_back("\"" + utf8(w) + "\"");
    }
    return list(texts);
  }
  if (k == "Record" || k == "NextRecord") return "";
  throw std::logic_error("a kind the service's records do not use: " + k);
}

}  // namespace

// One line per entry: push and pop on their own, the rest as "Kind field" plus "=value" when there
// is one, e.g. "Int rev=0".
std::string recordingText(const std::vector<zuvitest::Entry>& entries) {
  std::string out;
  for (const zuvitest::Entry& e : entries) {
    if (e.kind == "push" || e.kind == "pop") {
      out += e.kind + "\n";
      continue;
    }
    std::string value = valueText(e);
    out += e.kind + " " + e.field + (value.empty() ? "" : "=" + value) + "\n";
  }
  return out;
}

// The text every round-trip check compares, so two records count as equal when they store the same
// entries.
std::string storedText(const ZUVI::IRecord& record) {
  zuvitest::RecordingInserter inserter;
  record.store(inserter);
  return recordingText(inserter.entries());
}

// A record's store begins with push, so depth 1 holds its own fields. A nested "Record x" entry
// precedes its push and is kept, while its inner fields at depth 2 are skipped.
std::vector<std::string> topLevelFields(const ZUVI::IRecord& record) {
  zuvitest::RecordingInserter inserter;
  record.store(inserter);
  std::vector<std::string> out;
  int depth = 0;
  for (const zuvitest::Entry& e : inserter.entries()) {
    if (e.kind == "push") {
      ++depth;
    } else if (e.kind == "pop") {
      --depth;
    } else if (depth == 1) {
      out.push_back(e.kind + " " + e.field);
    }
  }
  return out;
}

// Besides load errors, this throws runtime_error when the target reads fewer entries than were
// stored.
void roundTrip(const ZUVI::IRecord& record, ZUVI::IRecord& target) {
  zuvitest::RecordingInserter inserter;
  record.store(inserter);
  zuvitest::RecordingExtractor extractor(inserter);
  target.load(extractor);
  if (!extractor.finished()) throw std::runtime_error("the record left entries unread");
}

namespace {

// A new protocol is built for each store or load, so no state carries over between them.
Common::SmartPtr<BinaryEncoding::PacketProtocol> binaryProtocol() {
  return Common::SmartPtr<BinaryEncoding::PacketProtocol>(
      new BinaryEncoding::PacketProtocol(nullptr, 16384, "UTF-8"));
}

}  // namespace

std::vector<unsigned char> binaryBody(const ZUVI::IRecord& record) {
  std::vector<unsigned char> body;
  binaryProtocol()->storeRecord(&record, body);
  return body;
}

void loadBinary(const std::vector<unsigned char>& body, ZUVI::IRecord& target) {
  binaryProtocol()->loadRecord(&target, body);
}

// Stores the record through the JSON test helper and returns the sent text.
std::string jsonText(const ZUVI::IRecord& record) {
  return jsonenctest::sendText([&](ZUVI::IPacketInserter& i) { record.store(i); });
}

void loadJson(const std::string& text, ZUVI::IRecord& target) {
  jsonenctest::receive(text, [&](ZUVI::IPacketExtractor& e) { target.load(e); });
}

// Parses without collecting comments and requires a "payload" object, throwing runtime_error
// otherwise; the names come back from that object only.
std::vector<std::string> jsonMemberNames(const std::string& text) {
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(text, root, false)) throw std::runtime_error("not JSON: " + text);
  const Json::Value& payload = root["payload"];
  if (!payload.isObject()) throw std::runtime_error("payload is no object: " + text);
  return payload.getMemberNames();
}

}  // namespace kobtest
