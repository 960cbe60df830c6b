// The service's records in the binary encoding: golden bodies for the
// records that travel most (change sets, commit results, tokens, branches),
// written out field by field from the encoding's rules, and bodies that a
// peer forged or cut short.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binenc/exception.h"
#include "kobinterface/kobrecords.h"
#include "samples.h"

namespace kobtest {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds an expected body: little-endian numbers, counted UTF-8 strings.
class Body {
 public:
  // The cast to uint32 keeps the two's-complement bits, so a negative value such as -3 goes out as
  // fd ff ff ff.
  Body& i32(std::int32_t v) { return little(static_cast<std::uint32_t>(v), 4); }
  // Both sequence counts and string lengths are eight bytes wide, so a count here stands where a
  // text's length would in a body.
  Body& count(std::uint64_t v) { return little(v, 8); }
  // A bool takes one byte: 1 for true, 0 for false.
  Body& boolean(bool v) {
    bytes.push_back(v ? 1 : 0);
    return *this;
  }
  // The count is the UTF-8 byte length, not the character count: "J\xc3\xbcrgen" writes count 7,
  // then its seven bytes.
  Body& text(const std::string& utf8) {
    count(utf8.size());
    bytes.insert(bytes.end(), utf8.begin(), utf8.end());
    return *this;
  }
  // memcpy copies the double's bit pattern unchanged, and little() then writes those eight bytes
  // lowest first.
  Body& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return little(bits, 8);
  }
  // A sequence of ints is its element count followed by each value in four bytes.
  Body& ints(const std::vector<std::int32_t>& values) {
    count(values.size());
    for (std::int32_t v : values) i32(v);
    return *this;
  }
  Body& texts(const std::vector<std::string>& values) {
    count(values.size());
    for (const std::string& v : values) text(v);
    return *this;
  }

  // Public so tests compare the built body directly against binaryBody's result.
  Bytes bytes;

 private:
  // Writes the lowest n bytes of v, least significant first: v = 0x0102 with n = 4 gives 02 01 00
  // 00.
  Body& little(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
};

// Skips single spaces and parses each following pair of characters as one hex byte, so adjacent
// string literals joined without a space still split into pairs.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// CommitInfo of the samples: "Jürgen", "first €".
Body& commitInfo(Body& b) { return b.text("J\xc3\xbcrgen").text("first \xe2\x82\xac"); }

// Each field follows the one before with no names or tags between values; only counts and lengths
// separate them.
TEST(KobBinaryRecords, UserAuthenticationToken) {
  EXPECT_EQ(binaryBody(sampleToken()),
            hex("03 00 00 00 00 00 00 00 61 6e 6e"                 // user "ann"
                "02 00 00 00 00 00 00 00 01 00 00 00 07 00 00 00"  // roles {1, 7}
                "80 d8 db 70"                                      // expiration 1893456000
                "04 00 00 00 00 00 00 00 30 30 66 66"));           // tokenHash "00ff"
}

// Layout: an i32, the name, the commit info's two texts, a date text, four i32 values and a
// closing bool, in that order.
TEST(KobBinaryRecords, BranchInfo) {
  Body b;
  b.i32(3).text("feature");
  commitInfo(b).text("2024-05-02").i32(2).i32(1).i32(40).i32(44).boolean(true);
  EXPECT_EQ(binaryBody(sampleBranchInfo()), b.bytes);
}

// The revision of the samples: a record holding a sequence of records.
Body& revision(Body& b) {
  // A nested record sits inline with no length or marker of its own; only the trailing sequence
  // carries a count, here 2 entries.
  b.i32(2).i32(17).i32(1).i32(16);
  commitInfo(b).text("2024-05-01 12:00:00").i32(9);
  return b.count(2).text("Demand").i32(12).text("Supply").i32(12);
}

TEST(KobBinaryRecords, CommitResultWithItsRevisionsChanges) {
  Body b;
  // The message holds two non-ASCII bytes, so its count is its UTF-8 length rather than its
  // character count.
  b.i32(3005).text("commit failed: \xc3\xa9");
  revision(b);
  EXPECT_EQ(binaryBody(sampleCommitResult()), b.bytes);
}

// Checks both directions: the encoding matches a hand-built body, and loading that body gives back
// a record whose stored text equals the source.
TEST(KobBinaryRecords, ChangeSetWithNestedSequences) {
  kob::ChangeSet cs;
  cs.seqNo = 4;
  cs.final = true;
  cs.values = {sampleIdentifierValues(1)};
  cs.elements = sampleChangeSet().elements;

  Body b;
  // seqNo 4, final true, then a values count of 1.
  b.i32(4).boolean(true).count(1);
  // IdentifierValues: its Identifier with one SetDomain and the element range.
  b.text("Demand").text("demand").count(1);
  b.text("I0").text("I0Space").text("altI0").boolean(false);
  b.text("double");
  b.text("Range").text("RangeSpace").text("altRange").boolean(true);
  b.i32(3).boolean(true).text("0");
  b.boolean(true).ints({1, 2, -3, 4}).ints({7});
  b.count(2).f64(1.5).f64(-0.25);
  // An empty string encodes as a zero count with no bytes after it.
  b.texts({"a", ""}).ints({5, 6});
  // ElementValues.
  b.count(1).text("Cities").ints({1, -2}).texts({"Amsterdam", "K\xc3\xb6ln"});
  EXPECT_EQ(binaryBody(cs), b.bytes);

  kob::ChangeSet loaded;
  loadBinary(b.bytes, loaded);
  // storedText compares whole records, so any field lost or shifted in the round trip shows up
  // here.
  EXPECT_EQ(storedText(loaded), storedText(cs));
}

TEST(KobBinaryRecords, DefaultsAreAllZeroBytesAndLoadBack) {
  // Every default field is a zero int, a false bool or a zero count.
  EXPECT_EQ(binaryBody(kob::CommitResult()), Bytes(4 + 8 + (8 + 8 + 16 + 8 + 4 + 8), 0));
  EXPECT_EQ(binaryBody(kob::UserAuthenticationToken()), Bytes(8 + 8 + 4 + 8, 0));
  // 53 bytes: the 16 is the commit info's two empty texts, and the final 1 is the bool.
  EXPECT_EQ(binaryBody(kob::BranchInfo()), Bytes(4 + 8 + 16 + 8 + 4 + 8 + 4 + 1, 0));
  EXPECT_EQ(binaryBody(kob::ChangeSet()), Bytes(4 + 1 + 8 + 8, 0));

  kob::ChangeSet changeSet = sampleChangeSet();
  // Loading a default body over a populated sample must reset every field, including emptying its
  // sequences, rather than merge with what was there.
  loadBinary(binaryBody(kob::ChangeSet()), changeSet);
  EXPECT_EQ(storedText(changeSet), storedText(kob::ChangeSet()));
  kob::CommitResult result = sampleCommitResult();
  // 64 zero bytes is exactly the default CommitResult body worked out above.
  loadBinary(Bytes(64, 0), result);
  EXPECT_EQ(storedText(result), storedText(kob::CommitResult()));
}

TEST(KobBinaryRecords, ForgedOrTruncatedBodiesFailWithTheEncodingsError) {
  const Bytes whole = binaryBody(sampleChangeSet());
  Body hugeCount;
  // After seqNo 1 and final false, the values count claims 2^60 entries that the body does not
  // hold.
  hugeCount.i32(1).boolean(false).count(std::uint64_t{1} << 60);
  Body hugeString;
  // One value is claimed, and its first text says it is 2^62 bytes long.
  hugeString.i32(1).boolean(false).count(1).count(std::uint64_t{1} << 62);
  // The cuts: the last byte, half the body, and only the first 5 bytes (seqNo and final, with no
  // values count).
  const std::vector<Bytes> bad = {
      Bytes(whole.begin(), whole.end() - 1),
      Bytes(whole.begin(), whole.begin() + whole.size() / 2),
      Bytes(whole.begin(), whole.begin() + 5),
      hugeCount.bytes,
      hugeString.bytes,
  };
  for (const Bytes& body : bad) {
    kob::ChangeSet target;
    try {
      loadBinary(body, target);
      ADD_FAILURE() << "loaded " << body.size() << " bytes";
    } catch (const BinaryEncoding::InternalException& e) {
      EXPECT_STREQ(e.what(), "packet buffer exhausted");
    }
    // Whatever the failed load left behind stays small, so a forged count was not used to fill the
    // target with its claimed number of entries.
    EXPECT_LE(target.values.size(), 2u);
  }
}

}  // namespace
}  // namespace kobtest
