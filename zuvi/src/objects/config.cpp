// ZUVI::Config: one table of keys that gives the defaults, the accessors, and
// storing and loading as JSON.
#include "zuvi/config.h"

#include <string>
#include <type_traits>
#include <vector>

#include <log4cxx/logger.h>

#include "common/charsetconverter.h"
#include "ferrox-dev/socketoptions.h"
#include "json/reader.h"
#include "json/styledwriter.h"
#include "json/value.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.Config");
  return instance;
}

// The configuration keys in the order of the getters, which is the order
// load applies them in. One row per key: its name in the JSON document, the
// name of its accessors, the type of its value and of the setter's
// parameter, and its default (the six socket keys start as a fresh
// net::SocketOptions has them). The row list drives the slots, the defaults,
// store, load and the accessors below; ActiveCharSet is the one text key.
#define ZUVI_CONFIG_KEYS(NUMBER, TEXT)                                                      \
  NUMBER(InvocationTimeout, InvocationTimeout, int, const int&, 5000)                       \
  NUMBER(ConnectTimeout, ConnectTimeout, int, const int&, 15000)                            \
  NUMBER(DispatcherThreads, DispatcherThreads, int, const int&, 3)                          \
  NUMBER(ForwardBufferSize, ForwardBufferSize, int, const int&, 1048576)                    \
  NUMBER(SocketBufferSize, SocketBufferSize, int, const int&, 262144)                       \
  NUMBER(SlaveRegisterTimeout, SlaveRegisterTimeout, int, const int&, 30000)                \
  NUMBER(SlaveUnregisterTimeout, SlaveUnregisterTimeout, int, const int&, 5000)             \
  NUMBER(HeartbeatPollDelay, HeartbeatPollDelay, int, const int&, 30000)                    \
  NUMBER(HeartbeatInvokeTimeout, HeartbeatInvokeTimeout, int, const int&, 1000)             \
  NUMBER(JSONAllowed, JSONAllowed, bool, bool, true)                                        \
  NUMBER(BinaryAllowed, BinaryAllowed, bool, bool, true)                                    \
  NUMBER(TCPAllowed, TCPAllowed, bool, bool, true)                                          \
  NUMBER(SSLAllowed, SSLAllowed, bool, bool, true)                                          \
  NUMBER(BinaryPacketBufferSize, BinaryPacketBufferSize, int, const int&, 16384)            \
  NUMBER(BinaryMaxPacketSize, BinaryMaxPacketSize, int, const int&, 64 << 20)               \
  NUMBER(JSONMaxPacketSize, JSONMaxPacketSize, int, const int&, 16 << 20)                   \
  NUMBER(PeerMemoryBudget, PeerMemoryBudget, int, const int&, 1024)                         \
  TEXT(ActiveCharSet)                                                                       \
  NUMBER(CoInitModel, CoInitModel, int, const int&, -1)                                     \
  NUMBER(reactorDeadSocketCheckInterval, ReactorDeadSocketCheckInterval, int, int, 5000)    \
  NUMBER(reactorDeadSocketTimeout, ReactorDeadSocketTimeout, int, int, 300000)              \
  NUMBER(reactorSelectTimeout, ReactorSelectTimeout, int, int, 20)                          \
  NUMBER(socketLinger, SocketLinger, bool, bool, socketDefaults().linger)                   \
  NUMBER(socketKeepAlive, SocketKeepAlive, bool, bool, socketDefaults().keepAlive)          \
  NUMBER(socketTcpNoDelay, SocketTcpNoDelay, bool, bool, socketDefaults().tcpNoDelay)       \
  NUMBER(socketReuseAddress, SocketReuseAddress, bool, bool, socketDefaults().reuseAddress) \
  NUMBER(socketIpv6Only, SocketIpv6Only, bool, bool, socketDefaults().ipv6Only)             \
  NUMBER(socketBackingLog, SocketBackingLog, int, const int&, socketDefaults().backlog)     \
  NUMBER(WebSocketAllowed, WebSocketAllowed, bool, bool, true)

#define ZUVI_CONFIG_IGNORE(...)

// The slot of each int or bool key in Config::numbers.
enum NumberSlot : int {
#define ZUVI_CONFIG_SLOT(key, Accessor, Type, Parameter, initial) k##key,
  ZUVI_CONFIG_KEYS(ZUVI_CONFIG_SLOT, ZUVI_CONFIG_IGNORE)
#undef ZUVI_CONFIG_SLOT
      kNumberSlots
};

const net::SocketOptions& socketDefaults() {
  static const net::SocketOptions defaults;
  return defaults;
}

enum class Kind { Int, Bool, Text };

struct Key {
  const char* name;
  Kind kind;
  int slot;  // in Config::numbers; unused for the text key
  int initial;
};

template <typename Type>
constexpr Kind kindOf() {
  return std::is_same_v<Type, bool> ? Kind::Bool : Kind::Int;
}

// Built on first use, so a Config made while other statics are initialised
// finds it complete.
const std::vector<Key>& keys() {
  static const std::vector<Key> table = {
#define ZUVI_CONFIG_NUMBER_ROW(key, Accessor, Type, Parameter, initial) \
  {#key, kindOf<Type>(), k##key, static_cast<int>(initial)},
#define ZUVI_CONFIG_TEXT_ROW(key) {#key, Kind::Text, -1, 0},
      ZUVI_CONFIG_KEYS(ZUVI_CONFIG_NUMBER_ROW, ZUVI_CONFIG_TEXT_ROW)
#undef ZUVI_CONFIG_NUMBER_ROW
#undef ZUVI_CONFIG_TEXT_ROW
  };
  return table;
}

// Integral members (bool, byte, short, int, long) as int; asInt throws for a
// long outside the int range.
bool intMember(const Json::Value& root, const char* key, int& value) {
  if (!root.isMember(key) || !root[key].isIntegral()) return false;
  value = root[key].asInt();
  return true;
}

bool boolMember(const Json::Value& root, const char* key, bool& value) {
  if (!root.isMember(key) || !root[key].isBool()) return false;
  value = root[key].asBool();
  return true;
}

bool textMember(const Json::Value& root, const char* key, std::string& value) {
  if (!root.isMember(key) || !root[key].isString()) return false;
  value = root[key].asString();
  return true;
}

}  // namespace

IConfig::~IConfig() = default;
IDispatcherThreadScope::~IDispatcherThreadScope() = default;

IConfig* ICore::standardConfig() {
  Config* config = new Config();
  std::string charSet;
  if (Common::CharSetConverter::getCurrentLocaleCharSet(charSet)) {
    config->setActiveCharSet(charSet.c_str());
  }
  return config;
}

Config::Config() {
  static_assert(kNumberSlots == kNumberKeys, "one slot per int or bool key of the table");
  for (const Key& key : keys()) {
    if (key.kind != Kind::Text) numbers[key.slot] = key.initial;
  }
}

Config::~Config() = default;

void Config::store(std::ostream& out) const {
  LOG4CXX_TRACE(logger(), "store");
  Json::Value root(Json::objectValue);
  for (const Key& key : keys()) {
    switch (key.kind) {
      case Kind::Int:
        root[key.name] = Json::Value(static_cast<Json::Int>(numbers[key.slot]));
        break;
      case Kind::Bool: root[key.name] = Json::Value(numbers[key.slot] != 0); break;
      case Kind::Text: root[key.name] = Json::Value(ActiveCharSet); break;
    }
  }
  const std::string text = Json::StyledWriter().write(root);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Config::load(std::istream& in) {
  LOG4CXX_TRACE(logger(), "load");
  if (in.peek() == std::char_traits<char>::eof()) return;
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(in, root, true)) throw InternalException("json parse error", true);
  // Key by key in getter order; isMember is false for a root that is no
  // object. A conversion failure leaves here with the earlier keys applied.
  int number = 0;
  bool flag = false;
  std::string text;
  for (const Key& key : keys()) {
    switch (key.kind) {
      case Kind::Int:
        if (intMember(root, key.name, number)) numbers[key.slot] = number;
        break;
      case Kind::Bool:
        if (boolMember(root, key.name, flag)) numbers[key.slot] = flag;
        break;
      case Kind::Text:
        if (textMember(root, key.name, text)) setActiveCharSet(text.c_str());
        break;
    }
  }
}

#define ZUVI_CONFIG_ACCESSORS(key, Accessor, Type, Parameter, initial)              \
  Type Config::get##Accessor() const { return static_cast<Type>(numbers[k##key]); } \
  void Config::set##Accessor(Parameter value) { numbers[k##key] = value; }
ZUVI_CONFIG_KEYS(ZUVI_CONFIG_ACCESSORS, ZUVI_CONFIG_IGNORE)
#undef ZUVI_CONFIG_ACCESSORS

const char* Config::getActiveCharSet() const { return ActiveCharSet.c_str(); }

// A null text is no character set name: the key keeps its value.
void Config::setActiveCharSet(const char* value) {
  if (value != nullptr) ActiveCharSet = value;
}

IDispatcherThreadScope* Config::getDispatcherThreadScope() const {
  return dispatcherThreadScope.get();
}

void Config::setDispatcherThreadScope(IDispatcherThreadScope* scope) {
  dispatcherThreadScope = scope;  // references the new scope first
}

}  // namespace ZUVI
