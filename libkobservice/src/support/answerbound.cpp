// The bound of an answer: the calling connection's encoding and the
// service core's packet bound of it.
#include "support/answerbound.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "common/smartptr.h"
#include "zuvi/config.h"
#include "zuvi/connection.h"
#include "zuvi/core.h"
#include "zuvi/remoteinvocationcontext.h"

namespace {

using Encoding = kob::WireBytes::Encoding;

// A configured packet bound: 0 or less (and anything above) stands for the
// largest a packet's length can say.
std::size_t PacketBoundOf(int configured) {
  // A configured 0 or below becomes INT_MAX (0 gives 2147483647); a positive value passes
  // unchanged.
  constexpr int kLargest = std::numeric_limits<int>::max();
  return static_cast<std::size_t>(configured <= 0 ? kLargest : configured);
}

// The encoding a connection's description names: "{Passive, json, ...}".
Encoding EncodingOf(ZUVI::IConnection& connection) {
  const char* description = connection.getDescription();
  if (description == nullptr) return Encoding::kEither;
  // The name is the text after the first ", " up to the next comma or the end, so "{Passive, json,
  // ...}" gives "json". A description without ", " measures by either encoding.
  const char* start = std::strstr(description, ", ");
  if (start == nullptr) return Encoding::kEither;
  start += 2;
  const char* end = std::strchr(start, ',');
  const std::string name(start, end != nullptr ? end : start + std::strlen(start));
  if (name == "binary") return Encoding::kBinary;
  if (name == "json") return Encoding::kJson;
  return Encoding::kEither;
}

// Both bounds are read, and kEither takes the smaller. For example, a binary setting of 0 (read as
// 2147483647) and a JSON bound of 16777216 give 16777216.
std::size_t BoundOf(const ZUVI::IConfig& config, Encoding encoding) {
  const std::size_t binary = PacketBoundOf(config.getBinaryMaxPacketSize());
  const std::size_t json = PacketBoundOf(config.getJSONMaxPacketSize());
  switch (encoding) {
    case Encoding::kBinary: return binary;
    case Encoding::kJson: return json;
    case Encoding::kEither: break;
  }
  return std::min(binary, json);
}

}  // namespace

AnswerBound::AnswerBound(Encoding encoding, std::size_t packetBound)
    : wire_(encoding), packetBound_(packetBound) {}

// If the call has no context, core, connection or core configuration, the core's standard
// configuration decides the bound. It is held in a SmartPtr only while it is read.
AnswerBound AnswerBound::OfCurrentCall() {
  ZUVI::IRemoteInvocationContext* context = ZUVI::IRemoteInvocationContext::current();
  ZUVI::ICore* core = context != nullptr ? context->getCore() : nullptr;
  ZUVI::IConnection* connection = context != nullptr ? context->getConnection() : nullptr;
  if (core == nullptr || connection == nullptr || core->getConfig() == nullptr) {
    const Common::SmartPtr<ZUVI::IConfig> defaults(ZUVI::ICore::standardConfig());
    return AnswerBound(Encoding::kEither, BoundOf(*defaults, Encoding::kEither));
  }
  const Encoding encoding = EncodingOf(*connection);
  return AnswerBound(encoding, BoundOf(*core->getConfig(), encoding));
}

// If half the bound is not larger than the frame, the result is 0. A packet bound of 1 gives half
// 0, and so 0 bytes.
std::size_t AnswerBound::Bytes() const {
  const std::size_t half = packetBound_ / 2;
  return half > kob::WireBytes::kMessageFrame ? half - kob::WireBytes::kMessageFrame : 0;
}

// Each byte of the encoding's name is widened to one wide character.
std::wstring AnswerBound::Described() const {
  const std::string encoding = wire_.Name();
  return std::to_wstring(Bytes()) + L" bytes (half the packet bound of " +
         std::to_wstring(packetBound_) + L" bytes of the " +
         std::wstring(encoding.begin(), encoding.end()) +
         L" encoding, less the message's frame)";
}
