// Answers within the packet bound of the encoding they go out in, end to end
// over loopback TCP on every database present, under small bounds (binary
// 256 KiB, JSON 1 MiB): labels of 128 characters and texts at the limit of
// 65 535 bytes, of characters of one to four bytes and of ones JSON escapes
// (a control character takes six bytes there), come whole in change sets
// cut by their bytes, each within half its bound, none failing; a value
// that fits no change set ends the pull with an error that names the
// bound; a value log and a list of revisions that would pass the bound are
// refused, naming it and how to ask for less, and the connection serves on.
// Before, the first change set passed the bound ("packet too large"), and
// the pull went on after it as if it had been sent.
#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "categoryclient.h"
#include "categorydata.h"
#include "kobclient.h"
#include "root/servicetimings.h"
#include "testing/compactjson.h"
#include "testservice.h"
#include "zuvi/exception.h"

namespace kobservicetest {
namespace {

using AnswerBounds = ServiceTest;

constexpr int kBinaryBound = 256 << 10;
constexpr int kJsonBound = 1 << 20;
constexpr std::size_t kTextLimit = 65535;  // bytes of UTF-8 a string value holds

int BoundOf(const std::string& encoding) {
  return encoding == "binary" ? kBinaryBound : kJsonBound;
}

// A service whose core has the small bounds.
class SmallBounds {
 public:
  SmallBounds() {
    Timings().binaryMaxPacketSize = kBinaryBound;
    Timings().jsonMaxPacketSize = kJsonBound;
  }

 private:
  ShortTimings saved_;
};

// A call's refusal: a user error's code, or -2 for any other failure on the
// serving side ("packet too large").
UserError FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ZUVI::UserException& e) {
    return UserError{e.getErrorCode(), e.whatW()};
  } catch (const ZUVI::RemoteException& e) {
    const std::string text = e.what();
    return UserError{-2, std::wstring(text.begin(), text.end())};
  }
  return UserError{};
}

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (const wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}

// How many of `expected` did not come, and how many came that were not
// expected or came twice.
std::pair<std::size_t, std::size_t> Differences(const std::vector<std::wstring>& expected,
                                                const std::vector<std::wstring>& got) {
  std::vector<std::wstring> missing, extra;
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  return {missing.size(), extra.size()};
}

// The bytes a change set takes in `encoding`, as the service writes it: the
// record's binary body, or its JSON text laid out compact.
std::size_t WrittenBytes(ZUVI::ICore& core, const kob::ChangeSet& set, const std::string& encoding) {
  std::vector<unsigned char> body;
  core.storeRecord(&set, body, encoding.c_str());
  return encoding == "json" ? kobtest::CompactJsonSize(body) : body.size();
}

// What a client that asks again after a call that failed (three times in a
// row at most) gets of a pull: the change sets until the final one, and
// the failures.
struct Pulled {
  std::vector<kob::ChangeSet> sets;
  std::vector<UserError> failures;
};
Pulled PullAsking(kob::ICategoryVC& category, const std::wstring& id) {
  Pulled pulled;
  for (int failedInRow = 0; failedInRow < 3 && pulled.sets.size() < 1000;) {
    kob::ChangeSet set;
    const UserError failure = FailureOf([&] { set = category.PullNextChanges(id.c_str()); });
    if (failure.code != 0) {
      pulled.failures.push_back(failure);
      ++failedInRow;
      continue;
    }
    failedInRow = 0;
    pulled.sets.push_back(std::move(set));
    if (pulled.sets.back().final) break;
  }
  return pulled;
}

const kob::Identifier& Notes() {
  static const kob::Identifier notes = Parameter(L"Notes", {L"Items"}, L"string");
  return notes;
}

// 2 000 labels of 128 characters (plain, quotes, two-byte letters, control
// characters) at r1; texts at the limit of every kind at r2, and short ones.
struct Written {
  int r1 = 0, r2 = 0;
  std::vector<int> items;
  std::vector<std::wstring> lines;  // sorted
};
Written WriteNotes(CategoryData& data) {
  Written w;
  w.r1 = data.Revision();
  const wchar_t fillers[] = {L'x', L'"', L'\u00e9', L'\x01'};
  std::vector<std::wstring> labels;
  for (int i = 0; i < 2000; ++i) {
    std::wstring label = std::to_wstring(i) + L":";
    label.resize(128, fillers[i % 4]);
    labels.push_back(label);
  }
  w.items = data.Labels(L"Items", w.r1, labels);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    w.lines.push_back(L"L Items " + std::to_wstring(w.items[i]) + L"=" + labels[i]);
    w.lines.push_back(L"V Items " + std::to_wstring(w.items[i]) + L" 1 @" + std::to_wstring(w.r1));
  }
  w.r2 = data.Revision();
  const std::vector<std::wstring> texts = {
      std::wstring(kTextLimit, L'x'),          std::wstring(kTextLimit / 2, L'\u00e9'),
      std::wstring(kTextLimit / 3, L'\u4e2d'), std::wstring(kTextLimit / 4, L'\U0001F600'),
      std::wstring(kTextLimit, L'"'),          std::wstring(kTextLimit, L'\n'),
      std::wstring(kTextLimit, L'\x02'),  // six bytes each in JSON
  };
  std::vector<int> tuples;
  std::vector<std::wstring> values;
  for (std::size_t i = 0; i < 300; ++i) {
    tuples.push_back(w.items[i]);
    values.push_back(i < texts.size() ? texts[i] : L"short " + std::to_wstring(i));
  }
  data.Strings(Notes(), w.r2, tuples, values);
  for (std::size_t i = 0; i < tuples.size(); ++i)
    w.lines.push_back(L"V Notes " + std::to_wstring(tuples[i]) + L" " + values[i] + L" @" +
                      std::to_wstring(w.r2));
  std::sort(w.lines.begin(), w.lines.end());
  return w;
}

// Each pull sends the whole: its change sets are cut by bytes (far fewer
// rows than a change set holds), each takes at most half its bound in the
// encoding it came in, no call fails, and every label and value comes once.
TEST_P(AnswerBounds, ChangeSetsAreCutByBytesAndNoneIsLeftOut) {
  SmallBounds bounds;
  ServiceSession s(GetParam(), L"cutbybytes");
  Common::SmartPtr<kob::ICategoryVC> made(
      s.db->CreateCategory(L"notes", {Set(L"Items"), Notes()}, nullptr));
  CategoryData data(s.service, s.name, L"notes");
  const Written w = WriteNotes(data);

  for (const std::string encoding : {"binary", "json"}) {
    CategoryClient client(s.service.Port(), encoding);
    Common::SmartPtr<kob::ICategoryVC> category(
        client.Open(s.name)->ConnectToCategory(L"notes", {Set(L"Items"), Notes()}, nullptr));
    const struct {
      const char* what;
      std::function<std::wstring()> prepare;
    } pulls[] = {
        {"a snapshot", [&] { return category->PreparePullSnapshot(At(2, w.r2), false, false, {}); }},
        {"the changes of r1 and r2",
         [&] { return category->PreparePullChangeSet(Range(2, w.r1, w.r2), false); }},
    };
    for (const auto& pull : pulls) {
      const std::string what = std::string(pull.what) + " in " + encoding;
      const Pulled pulled = PullAsking(*category, pull.prepare());
      for (const UserError& failure : pulled.failures)
        ADD_FAILURE() << what << ": " << failure.code << " " << Narrow(failure.message);
      ASSERT_FALSE(pulled.sets.empty()) << what;
      EXPECT_TRUE(pulled.sets.back().final) << what;
      const auto [missing, extra] = Differences(w.lines, Lines(pulled.sets));
      EXPECT_EQ(missing, 0u) << what << ": labels and values left out";
      EXPECT_EQ(extra, 0u) << what;
      EXPECT_GE(pulled.sets.size(), encoding == "binary" ? 9u : 4u) << what;
      for (const kob::ChangeSet& set : pulled.sets)
        EXPECT_LE(WrittenBytes(*client.Client().Core(), set, encoding),
                  static_cast<std::size_t>(BoundOf(encoding) / 2))
            << what << ", change set " << set.seqNo;
    }
  }
}

// Under a JSON bound of 256 KiB a text of 65 535 control characters (six
// bytes each) fits no change set: the pull ends with 3033 naming the bound
// and is gone (3030), never final; the binary encoding sends it, and the
// JSON client's connection serves on.
TEST_P(AnswerBounds, AChangeThatFitsNoChangeSetEndsThePull) {
  ShortTimings saved;
  Timings().jsonMaxPacketSize = 256 << 10;
  ServiceSession s(GetParam(), L"fitsnone");
  Common::SmartPtr<kob::ICategoryVC> made(
      s.db->CreateCategory(L"notes", {Set(L"Items"), Notes()}, nullptr));
  CategoryData data(s.service, s.name, L"notes");
  const int r = data.Revision();
  const std::vector<int> items = data.Labels(L"Items", r, {L"a", L"b"});
  data.Strings(Notes(), r, {items[0], items[1]}, {std::wstring(kTextLimit, L'\x02'), L"b"});

  CategoryClient json(s.service.Port(), "json");
  Common::SmartPtr<kob::ICategoryVC> category(
      json.Open(s.name)->ConnectToCategory(L"notes", {Set(L"Items"), Notes()}, nullptr));
  const std::wstring id = category->PreparePullSnapshot(At(2, r), false, false, {});
  const Pulled pulled = PullAsking(*category, id);
  ASSERT_EQ(pulled.failures.size(), 3u);
  EXPECT_EQ(pulled.failures[0].code, 3033);
  EXPECT_NE(pulled.failures[0].message.find(L"Identifier Notes cannot be pulled over this "
                                            L"connection: one of its values takes 393"),
            std::wstring::npos)
      << Narrow(pulled.failures[0].message);
  EXPECT_NE(pulled.failures[0].message.find(L"half the packet bound of 262144 bytes of the json "
                                            L"encoding"),
            std::wstring::npos)
      << Narrow(pulled.failures[0].message);
  EXPECT_EQ(pulled.failures[1].code, 3030) << "the pull is gone";
  for (const kob::ChangeSet& set : pulled.sets) EXPECT_FALSE(set.final);
  // The connection serves on: the labels alone come.
  const std::vector<kob::ChangeSet> labels =
      PullAsking(*category, category->PreparePullSnapshot(At(2, r), true, false, {})).sets;
  ASSERT_FALSE(labels.empty());
  EXPECT_TRUE(labels.back().final);

  const Pulled binary = PullAsking(*made, made->PreparePullSnapshot(At(2, r), false, false, {}));
  EXPECT_TRUE(binary.failures.empty());
  ASSERT_FALSE(binary.sets.empty());
  EXPECT_TRUE(binary.sets.back().final);
}

// The value log of every tuple, and the revisions of a branch, are one
// message each: past the bound of their encoding they are refused (3092,
// 2094) with the bound and how to ask for less, and what fits is
// answered: one tuple, a narrower range. The JSON bound is four times the
// binary one here, so the same revisions are answered in JSON.
TEST_P(AnswerBounds, OneMessageAnswersPastTheBoundAreRefusedNamingIt) {
  SmallBounds bounds;
  ServiceSession s(GetParam(), L"onemessage");
  Common::SmartPtr<kob::ICategoryVC> category(
      s.db->CreateCategory(L"notes", {Set(L"Items"), Notes()}, nullptr));
  CategoryData data(s.service, s.name, L"notes");
  const int r = data.Revision();
  const std::vector<int> items = data.Labels(L"Items", r, {L"a", L"b", L"c", L"d"});
  data.Strings(Notes(), r, items, std::vector<std::wstring>(4, std::wstring(kTextLimit, L'x')));

  const UserError log =
      FailureOf([&] { category->GetValueLog(Notes(), {0}, Range(2, 0, r)); });
  EXPECT_EQ(log.code, 3092) << Narrow(log.message);
  for (const wchar_t* part :
       {L"The value log of identifier Notes for tuple (0) on branch 2, revisions 0 to ",
        L"half the packet bound of 262144 bytes of the binary encoding",
        L"values fit): ask for less, with a tuple that names more of its elements or a "
        L"narrower revision range"})
    EXPECT_NE(log.message.find(part), std::wstring::npos) << Narrow(log.message);
  EXPECT_EQ(category->GetValueLog(Notes(), {items[2]}, Range(2, 0, r)).stringValues,
            std::vector<std::wstring>{std::wstring(kTextLimit, L'x')});

  // 300 revisions with comments of 1 000 characters: some 300 KB.
  std::vector<int> made;
  for (int i = 0; i < 300; ++i) made.push_back(data.Of().Commit(2, data.Id(), std::wstring(1000, L'c')));
  const int first = made.front(), last = made.back();
  const UserError revisions = FailureOf([&] { s.db->GetRevisions(2, first, last); });
  EXPECT_EQ(revisions.code, 2094) << Narrow(revisions.message);
  for (const wchar_t* part :
       {L"The 300 revisions of branch 2 from ", L"half the packet bound of 262144 bytes",
        L": ask for a narrower revision range (the first "})
    EXPECT_NE(revisions.message.find(part), std::wstring::npos) << Narrow(revisions.message);
  EXPECT_EQ(s.db->GetRevisions(2, first, made[50]).size(), 51u);
  CategoryClient json(s.service.Port(), "json");
  EXPECT_EQ(json.Open(s.name)->GetRevisions(2, first, last).size(), 300u);
}

INSTANTIATE_TEST_SUITE_P(Databases, AnswerBounds, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
