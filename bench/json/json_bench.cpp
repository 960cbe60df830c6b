// Prints the parse and write throughput (MB/s) of a 10 MB JSON document of
// numbers and short strings, next to a memchr scan of the same bytes measured
// in the same run. Each figure is the best of several rounds. Asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "json/fastwriter.h"
#include "json/partialparser.h"
#include "json/reader.h"
#include "json/styledwriter.h"
#include "json/value.h"

namespace {

constexpr std::size_t kTargetBytes = 10 * 1000 * 1000;
constexpr int kRounds = 5;

// Records of small and large integers, doubles and short strings.
Json::Value makeDocument() {
  Json::Value root(Json::arrayValue);
  std::size_t approximate = 0;
  for (Json::ArrayIndex i = 0; approximate < kTargetBytes; ++i) {
    Json::Value& record = root[i];
    record["id"] = static_cast<Json::Int>(i);
    record["code"] = static_cast<Json::Byte>(i % 200);
    record["delta"] = static_cast<Json::Short>(static_cast<int>(i % 20000) - 10000);
    record["stamp"] = static_cast<Json::Long>(1700000000000LL + i);
    record["price"] = (i % 10000) / 100.0;
    record["ratio"] = 1.0 / (i + 3);
    record["name"] = "item-" + std::to_string(i);
    record["unit"] = i % 2 == 0 ? "kg" : "m\xC2\xB3";
    record["tags"][0] = "a" + std::to_string(i % 7);
    record["tags"][1] = static_cast<Json::Int>(i % 1000);
    approximate += 155;
  }
  return root;
}

// Best MB/s over kRounds runs of work, which handles `bytes` bytes each time;
// cleanUp runs after each round, outside the timing.
double throughput(
    std::size_t bytes, const std::function<void()>& work,
    const std::function<void()>& cleanUp = [] {}) {
  double best = 0.0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    cleanUp();
    best = std::max(best, bytes / 1e6 / elapsed.count());
  }
  return best;
}

volatile std::size_t sink;

}  // namespace

int main() {
  const Json::Value document = makeDocument();
  const std::string compact = Json::FastWriter().write(document);
  const std::string styled = Json::StyledWriter().write(document);
  std::printf("document: %zu bytes compact, %zu bytes styled, %zu records\n", compact.size(),
              styled.size(), document.size());

  const double floor = throughput(compact.size(), [&] {
    // The floor: one pass over the bytes that stops at every quote.
    std::size_t quotes = 0;
    const char* p = compact.data();
    const char* end = p + compact.size();
    while ((p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)))) !=
           nullptr) {
      ++quotes;
      ++p;
    }
    sink = quotes;
  });
  const double framing = throughput(compact.size(), [&] {
    JsonEncoding::PartialParser parser(JsonEncoding::PartialParser::kUnlimited);
    std::string text;
    bool complete = false;
    parser.parse(compact.data(), compact.data() + compact.size(), text, complete);
    sink = text.size();
  });
  // The parsed tree is released outside the timing; its release is measured
  // on its own.
  Json::Value parsed;
  const auto release = [&] { parsed = Json::Value(); };
  const double parsing = throughput(
      compact.size(),
      [&] {
        Json::Reader reader;
        reader.parse(compact, parsed, true);
      },
      release);
  const double parsingStyled = throughput(
      styled.size(),
      [&] {
        Json::Reader reader;
        reader.parse(styled, parsed, true);
      },
      release);
  Json::Reader().parse(compact, parsed, true);
  const double releasing = throughput(
      compact.size(), [&] { release(); }, [&] { Json::Reader().parse(compact, parsed, true); });
  const double writingCompact =
      throughput(compact.size(), [&] { sink = Json::FastWriter().write(document).size(); });
  const double writingStyled =
      throughput(styled.size(), [&] { sink = Json::StyledWriter().write(document).size(); });

  std::printf("%-34s %10s\n", "operation", "MB/s");
  std::printf("%-34s %10.1f\n", "memchr scan for '\"' (floor)", floor);
  std::printf("%-34s %10.1f\n", "framer (PartialParser)", framing);
  std::printf("%-34s %10.1f\n", "parse compact (Reader)", parsing);
  std::printf("%-34s %10.1f\n", "parse styled (Reader)", parsingStyled);
  std::printf("%-34s %10.1f\n", "release parsed tree", releasing);
  std::printf("%-34s %10.1f\n", "write compact (FastWriter)", writingCompact);
  std::printf("%-34s %10.1f\n", "write styled (StyledWriter)", writingStyled);
  return 0;
}
