// The service's answers at a real model's size, each within the packet
// bound of the encoding it goes out in (the defaults: 64 MiB binary, 16 MiB
// JSON; an answer takes at most half of it), on SQLite and on the servers
// KOB_TEST_PG and KOB_TEST_MYSQL name, over loopback TCP:
//   - pulled whole over the binary encoding, as a snapshot and as the
//     changes of their revisions: two element spaces of 300 000 labels of
//     128 characters; 300 000 string values of 256 characters (in three
//     commits); 1 100 of 65 000 characters (in two);
//   - pulled whole by a JSON client, labels only: 300 000 labels of 64
//     characters, 120 000 of 128;
//   - the value log of every tuple of those two identifiers, and of one
//     tuple, over both encodings: answered, or refused with the bound and
//     how to ask for less;
//   - the revisions of a branch of 15 003 revisions with comments of 1 000
//     characters, over both encodings: answered or refused likewise.
// Per answer: the change sets, the largest message (the record's bytes as
// the encoding writes them), the time from the prepare to the final change
// set, and the rows received, checked against those written.
//
// Usage: kobservice_answers_bench [all|sqlite|pg|mysql [DIVISOR]]
//          (DIVISOR, default 1, divides every count, for a quick run)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "benchcheck.h"
#include "benchsupport.h"
#include "common/smartptr.h"
#include "kobdb/multidimensionalidentifier.h"
#include "kobdb/setidentifier.h"
#include "kobinterface/categoryvc.h"
#include "kobinterface/kob.h"
#include "support/kobconfig.h"
#include "testing/compactjson.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"

namespace {

using Clock = std::chrono::steady_clock;

int gDivisor = 1;
int Count(int n) { return std::max(1, n / gDivisor); }

// --- Declarations and data, written through the database layer ------------------

using kobbench::Domain;
using kobbench::RootSet;
using kobbench::Since;

kob::Identifier Texts(const std::wstring& name, const std::wstring& space) {
  kob::Identifier texts;
  texts.name = name;
  texts.indices = {Domain(L"i", space)};
  texts.datatype = L"string";
  return texts;
}

using Database = std::shared_ptr<ApplicationDatabase>;

int CategoryId(ApplicationDatabase& db, const std::wstring& name) {
  std::vector<kob::CategoryInfo> found;
  Check(db, db.GetCategories(name, 0, found), "category");
  if (found.size() != 1) Die("no category");
  return found[0].id;
}

// `count` new revisions of the category on master, in one transaction; the
// last.
int Revisions(ApplicationDatabase& db, const std::wstring& category, int count = 1,
              const std::wstring& comment = L"") {
  const int id = CategoryId(db, category);
  kob::BranchInfo master;
  Check(db, db.GetBranchInfoById(2, master), "branch");
  Check(db, db.BeginTransaction(), "begin");
  int head = master.head;
  for (int i = 0; i < count; ++i) {
    kob::Revision revision;
    Check(db, db.AddRevision(id, 2, head, L"bench", comment, revision), "revision");
    head = revision.branchRev.rev;
  }
  Check(db, db.CommitTransaction(), "commit");
  return head;
}

// Labels of `space` at `revision`; their element numbers.
std::vector<int> Labels(const Database& db, const std::wstring& space, int revision,
                        std::vector<std::wstring> labels) {
  SetIdentifier set(space, L"", false);
  set.BindDatabase(db);
  Check(*db, set.FindDBTable(), "element space");
  set.ExtendMapping();
  std::vector<int> temporary, map(labels.size() + 1, 0);
  for (std::size_t i = 0; i < labels.size(); ++i) temporary.push_back(-static_cast<int>(i) - 1);
  int added = 0;
  Check(*db, db->BeginTransaction(), "begin");
  Check(*db, set.AddLabelsToNS(revision, labels, temporary, map, true, added), "labels");
  Check(*db, set.AddToRevDataMap(revision, added, 1), "labels");
  Check(*db, db->CommitTransaction(), "commit");
  set.UnbindDatabase();
  return std::vector<int>(map.begin() + 1, map.end());
}

// `count` labels "<prefix><number>" filled with letters to `length`.
std::vector<std::wstring> Named(const std::wstring& prefix, int count, std::size_t length) {
  std::vector<std::wstring> labels;
  for (int i = 0; i < count; ++i) {
    std::wstring label = prefix + std::to_wstring(i) + L" ";
    for (std::size_t k = label.size(); k < length; ++k) label += static_cast<wchar_t>(L'a' + k % 26);
    labels.push_back(label);
  }
  return labels;
}

// Values of the text identifier over `space` at `revision`: element k of
// `elements` gets a text of `length` characters.
void Values(const Database& db, const kob::Identifier& declared, int revision,
            const std::vector<int>& elements, std::size_t length) {
  IndexDomain index(declared.indices[0]);
  index.resolvedElementSpace = declared.indices[0].elementSpace;
  MultiDimensionalIdentifier values(declared.name, L"", {index},
                                    MultiDimensionalIdentifier::kString, IndexDomain(), L"", 1,
                                    false);
  values.BindDatabase(db);
  Check(*db, values.FindDBTable(), "identifier");
  Check(*db, db->BeginTransaction(), "begin");
  int total = 0;
  // In batches: a batch's texts are all the memory it takes.
  for (std::size_t first = 0; first < elements.size(); first += 20000) {
    std::vector<int> tuples, noInts;
    std::vector<double> noDoubles;
    std::vector<std::wstring> texts;
    for (std::size_t k = first; k < std::min(elements.size(), first + 20000); ++k) {
      tuples.push_back(elements[k]);
      std::wstring text = std::to_wstring(k) + L":";
      text.resize(length, static_cast<wchar_t>(L'a' + k % 26));
      texts.push_back(std::move(text));
    }
    int added = 0;
    Check(*db, values.AddData(revision, tuples, noInts, noDoubles, texts, added), "values");
    total += added;
  }
  Check(*db, values.AddToRevDataMap(revision, total, 0), "values");
  Check(*db, db->CommitTransaction(), "commit");
  values.UnbindDatabase();
}

// --- A client of one encoding --------------------------------------------------------

// A client of one encoding, and the bytes a record takes in it as the
// encoding writes it.
struct Client : kobbench::Client {
  Client(int port, const std::wstring& name, const std::string& encoding)
      : kobbench::Client(port, name, 600000, encoding), encoding(encoding) {}
  std::size_t Bytes(const ZUVI::IRecord& record) {
    std::vector<unsigned char> body;
    core->storeRecord(&record, body, encoding.c_str());
    return encoding == "json" ? kobtest::CompactJsonSize(body) : body.size();
  }
  const std::string encoding;
};

// --- The answers -----------------------------------------------------------------------

void Row(const std::string& what, const std::string& encoding, const std::string& outcome) {
  std::printf("  %-58s %-7s %s\n", what.c_str(), encoding.c_str(), outcome.c_str());
  std::fflush(stdout);
}

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (const wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}

std::string Refusal(const ZUVI::UserException& e, double seconds) {
  char head[64];
  std::snprintf(head, sizeof head, "refused %d in %.2f s: ", e.getErrorCode(), seconds);
  return head + Narrow(e.whatW());
}

// A pull to its end: change sets, the largest, the time, the rows.
void Pull(Client& client, kob::ICategoryVC& category, const std::string& what,
          const std::function<std::wstring(kob::ICategoryVC&)>& prepare, long labels,
          long values) {
  const Clock::time_point start = Clock::now();
  double seconds = 0;
  int sets = 0;
  std::size_t largest = 0;
  long gotLabels = 0, gotValues = 0;
  try {
    const std::wstring id = prepare(category);
    seconds += Since(start);
    for (bool final = false; !final;) {
      const Clock::time_point call = Clock::now();
      const kob::ChangeSet set = category.PullNextChanges(id.c_str());
      seconds += Since(call);
      ++sets;
      final = set.final;
      for (const kob::ElementValues& e : set.elements)
        gotLabels += static_cast<long>(e.elementLabels.size());
      for (const kob::IdentifierValues& v : set.values)
        if (v.id.name == L"Notes" || v.id.name == L"Pages") gotValues += static_cast<long>(v.revision.size());
      largest = std::max(largest, client.Bytes(set));
    }
  } catch (const ZUVI::UserException& e) {
    Row(what, client.encoding, Refusal(e, Since(start)));
    return;
  }
  char outcome[160];
  std::snprintf(outcome, sizeof outcome, "%3d change sets, largest %9zu B, %6.2f s, %ld labels, %ld values%s",
                sets, largest, seconds, gotLabels, gotValues,
                gotLabels == labels && gotValues == values ? "" : "  (NOT WHOLE)");
  Row(what, client.encoding, outcome);
}

// One answer of one message: its bytes and time, or its refusal.
template <class Answer>
void OneMessage(Client& client, const std::string& what, const std::function<Answer()>& ask,
                const std::function<std::size_t(const Answer&)> bytes) {
  const Clock::time_point start = Clock::now();
  try {
    const Answer answer = ask();
    const double seconds = Since(start);
    char outcome[96];
    std::snprintf(outcome, sizeof outcome, "answered, %9zu B, %6.2f s", bytes(answer), seconds);
    Row(what, client.encoding, outcome);
  } catch (const ZUVI::UserException& e) {
    Row(what, client.encoding, Refusal(e, Since(start)));
  }
}

void Run(const char* label, const std::string& keys) {
  std::printf("\n%s\n", label);
  std::fflush(stdout);
  kobbench::BenchService service(keys +
                                 "<DBMaxInserts>100</DBMaxInserts><TokenMarkers>1 2 3 4 5"
                                 "</TokenMarkers>");
  const std::wstring name = service.Name();
  const int labels = Count(300000), longLabels = Count(120000), texts = Count(300000),
            longTexts = Count(1100), revisions = Count(15003);
  const kob::Identifier notes = Texts(L"Notes", L"T"), pages = Texts(L"Pages", L"P");
  Client binary(service.Port(), name, "binary");
  Client json(service.Port(), name, "json");
  Common::SmartPtr<kob::ICategoryVC> spaces(
      binary.db->CreateCategory(L"spaces", {RootSet(L"A"), RootSet(L"B")}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> short64(
      json.db->CreateCategory(L"short", {RootSet(L"S")}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> long128(
      json.db->CreateCategory(L"long", {RootSet(L"L")}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> notesCategory(
      binary.db->CreateCategory(L"notes", {RootSet(L"T"), notes}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> pagesCategory(
      binary.db->CreateCategory(L"pages", {RootSet(L"P"), pages}, nullptr));

  const Clock::time_point writing = Clock::now();
  const Database db = kobbench::Direct(service.Config(), name);
  const int a = Revisions(*db, L"spaces");
  Labels(db, L"A", a, Named(L"a", labels, 128));
  const int b = Revisions(*db, L"spaces");
  Labels(db, L"B", b, Named(L"b", labels, 128));
  const int s = Revisions(*db, L"short");
  Labels(db, L"S", s, Named(L"s", labels, 64));
  const int l = Revisions(*db, L"long");
  Labels(db, L"L", l, Named(L"l", longLabels, 128));
  const int t0 = Revisions(*db, L"notes");
  const std::vector<int> t = Labels(db, L"T", t0, Named(L"t", texts, 8));
  int t3 = t0;
  for (int part = 0; part < 3; ++part) {
    t3 = Revisions(*db, L"notes");
    Values(db, notes, t3,
           std::vector<int>(t.begin() + part * t.size() / 3, t.begin() + (part + 1) * t.size() / 3),
           256);
  }
  const int p0 = Revisions(*db, L"pages");
  const std::vector<int> p = Labels(db, L"P", p0, Named(L"p", longTexts, 8));
  int p2 = p0;
  for (int part = 0; part < 2; ++part) {
    p2 = Revisions(*db, L"pages");
    Values(db, pages, p2,
           std::vector<int>(p.begin() + part * p.size() / 2, p.begin() + (part + 1) * p.size() / 2),
           65000);
  }
  // Master's revisions made up to 15 003, with comments of 1 000 characters.
  const int existing = static_cast<int>(binary.db->GetRevisions(2, 1, INT_MAX).size());
  const int head = Revisions(*db, L"notes", std::max(0, revisions - existing),
                             std::wstring(1000, L'c'));
  std::printf("  (written in %.1f s)\n", Since(writing));

  const auto snapshot = [](int revision, bool labelsOnly) {
    return [=](kob::ICategoryVC& c) {
      kob::BranchRev at;
      at.branch = 2;
      at.rev = revision;
      return c.PreparePullSnapshot(at, labelsOnly, false, {});
    };
  };
  const auto changes = [](int low, int high) {
    return [=](kob::ICategoryVC& c) {
      kob::BranchRange range;
      range.branch = 2;
      range.revLow = low;
      range.revHigh = high;
      return c.PreparePullChangeSet(range, false);
    };
  };
  const std::string n = std::to_string(labels), nt = std::to_string(texts),
                    nl = std::to_string(longTexts);
  Pull(binary, *spaces, "snapshot: 2 x " + n + " labels of 128", snapshot(b, false), 2L * labels,
       0);
  Pull(binary, *spaces, "changes:  2 x " + n + " labels of 128", changes(a, b), 2L * labels, 0);
  Pull(binary, *notesCategory, "snapshot: " + nt + " texts of 256 (and their labels)",
       snapshot(t3, false), texts, texts);
  Pull(binary, *notesCategory, "changes:  " + nt + " texts of 256 (and their labels)",
       changes(t0, t3), texts, texts);
  Pull(binary, *pagesCategory, "snapshot: " + nl + " texts of 65 000 (and their labels)",
       snapshot(p2, false), longTexts, longTexts);
  Pull(binary, *pagesCategory, "changes:  " + nl + " texts of 65 000 (and their labels)",
       changes(p0, p2), longTexts, longTexts);
  Common::SmartPtr<kob::ICategoryVC> shortJson(
      json.db->ConnectToCategory(L"short", {RootSet(L"S")}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> longJson(
      json.db->ConnectToCategory(L"long", {RootSet(L"L")}, nullptr));
  Pull(json, *shortJson, "snapshot, labels only: " + n + " labels of 64", snapshot(s, true),
       labels, 0);
  Pull(json, *longJson, "snapshot, labels only: " + std::to_string(longLabels) + " labels of 128",
       snapshot(l, true), longLabels, 0);

  const auto logBytes = [](Client& c) {
    return [&c](const kob::IdentifierValues& v) { return c.Bytes(v); };
  };
  Common::SmartPtr<kob::ICategoryVC> notesJson(
      json.db->ConnectToCategory(L"notes", {RootSet(L"T"), notes}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> pagesJson(
      json.db->ConnectToCategory(L"pages", {RootSet(L"P"), pages}, nullptr));
  for (Client* client : {&binary, &json}) {
    kob::ICategoryVC& n256 = client == &binary ? *notesCategory : *notesJson;
    kob::ICategoryVC& n65k = client == &binary ? *pagesCategory : *pagesJson;
    kob::BranchRange all;
    all.branch = 2;
    all.revLow = 0;
    all.revHigh = head;
    OneMessage<kob::IdentifierValues>(
        *client, "value log, every tuple of " + nt + " texts of 256",
        [&] { return n256.GetValueLog(notes, {0}, all); }, logBytes(*client));
    OneMessage<kob::IdentifierValues>(
        *client, "value log, one tuple of them", [&] { return n256.GetValueLog(notes, {t[0]}, all); },
        logBytes(*client));
    OneMessage<kob::IdentifierValues>(
        *client, "value log, every tuple of " + nl + " texts of 65 000",
        [&] { return n65k.GetValueLog(pages, {0}, all); }, logBytes(*client));
    OneMessage<kob::IdentifierValues>(
        *client, "value log, one tuple of them", [&] { return n65k.GetValueLog(pages, {p[0]}, all); },
        logBytes(*client));
    OneMessage<std::vector<kob::Revision>>(
        *client, "GetRevisions, " + std::to_string(revisions) + " with comments of 1 000",
        [&] { return client->db->GetRevisions(2, 1, INT_MAX); },
        [&](const std::vector<kob::Revision>& answer) {
          std::size_t total = 0;
          for (const kob::Revision& r : answer) total += client->Bytes(r);
          return total;
        });
  }
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  // Refusals are figures here, not news.
  log4cxx::Logger::getLogger("ZUVI.Exceptions")->setLevel(log4cxx::Level::getError());
  const std::string which = argc > 1 ? argv[1] : "all";
  if (argc > 2) gDivisor = std::max(1, std::atoi(argv[2]));
  try {
    if (which == "all" || which == "sqlite") {
      char pattern[] = "/tmp/kobservice-answers-bench.XXXXXX";
      const std::string data = mkdtemp(pattern);
      Run("SQLite", "<DBConnectString>" + data + "</DBConnectString>");
      std::filesystem::remove_all(data);
    }
    if (which == "all" || which == "pg") {
      if (const auto keys = kobbench::PostgreSQLKeys())
        Run("PostgreSQL", *keys);
      else
        std::printf("\nPostgreSQL: KOB_TEST_PG is not set\n");
    }
    if (which == "all" || which == "mysql") {
      if (const auto keys = kobbench::MariaDBKeys())
        Run("MariaDB", *keys);
      else
        std::printf("\nMariaDB: KOB_TEST_MYSQL is not set\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kobservice_answers_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
