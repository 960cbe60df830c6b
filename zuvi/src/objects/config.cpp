// ZUVI::Config: defaults, accessors, and storing and loading as JSON.
#include "zuvi/config.h"

#include <string>

#include <log4cxx/logger.h>

#include "common/charsetconverter.h"
#include "json/reader.h"
#include "json/styledwriter.h"
#include "json/value.h"
#include "zuvi/exception.h"
#include "zuvi/core.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.Config");
  return instance;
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

Json::Value intValue(int value) { return Json::Value(static_cast<Json::Int>(value)); }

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

// The six socket keys start as a fresh net::SocketOptions has them.
Config::Config()
    : InvocationTimeout(5000),
      ConnectTimeout(15000),
      DispatcherThreads(3),
      ForwardBufferSize(1048576),
      SocketBufferSize(262144),
      SlaveRegisterTimeout(30000),
      SlaveUnregisterTimeout(5000),
      HeartbeatPollDelay(30000),
      HeartbeatInvokeTimeout(1000),
      JSONAllowed(true),
      BinaryAllowed(true),
      TCPAllowed(true),
      SSLAllowed(true),
      BinaryPacketBufferSize(16384),
      BinaryMaxPacketSize(64 << 20),
      JSONMaxPacketSize(16 << 20),
      CoInitModel(-1),
      reactorDeadSocketCheckInterval(5000),
      reactorDeadSocketTimeout(300000),
      reactorSelectTimeout(20),
      WebSocketAllowed(true) {}

Config::~Config() = default;

void Config::store(std::ostream& out) const {
  LOG4CXX_TRACE(logger(), "store");
  Json::Value root(Json::objectValue);
  root["InvocationTimeout"] = intValue(getInvocationTimeout());
  root["ConnectTimeout"] = intValue(getConnectTimeout());
  root["DispatcherThreads"] = intValue(getDispatcherThreads());
  root["ForwardBufferSize"] = intValue(getForwardBufferSize());
  root["SocketBufferSize"] = intValue(getSocketBufferSize());
  root["SlaveRegisterTimeout"] = intValue(getSlaveRegisterTimeout());
  root["SlaveUnregisterTimeout"] = intValue(getSlaveUnregisterTimeout());
  root["HeartbeatPollDelay"] = intValue(getHeartbeatPollDelay());
  root["HeartbeatInvokeTimeout"] = intValue(getHeartbeatInvokeTimeout());
  root["JSONAllowed"] = Json::Value(getJSONAllowed());
  root["BinaryAllowed"] = Json::Value(getBinaryAllowed());
  root["TCPAllowed"] = Json::Value(getTCPAllowed());
  root["SSLAllowed"] = Json::Value(getSSLAllowed());
  root["BinaryPacketBufferSize"] = intValue(getBinaryPacketBufferSize());
  root["BinaryMaxPacketSize"] = intValue(getBinaryMaxPacketSize());
  root["JSONMaxPacketSize"] = intValue(getJSONMaxPacketSize());
  root["ActiveCharSet"] = Json::Value(getActiveCharSet());
  root["CoInitModel"] = intValue(getCoInitModel());
  root["reactorDeadSocketCheckInterval"] = intValue(getReactorDeadSocketCheckInterval());
  root["reactorDeadSocketTimeout"] = intValue(getReactorDeadSocketTimeout());
  root["reactorSelectTimeout"] = intValue(getReactorSelectTimeout());
  root["socketLinger"] = Json::Value(getSocketLinger());
  root["socketKeepAlive"] = Json::Value(getSocketKeepAlive());
  root["socketTcpNoDelay"] = Json::Value(getSocketTcpNoDelay());
  root["socketReuseAddress"] = Json::Value(getSocketReuseAddress());
  root["socketIpv6Only"] = Json::Value(getSocketIpv6Only());
  root["socketBackingLog"] = intValue(getSocketBackingLog());
  root["WebSocketAllowed"] = Json::Value(getWebSocketAllowed());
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
  if (intMember(root, "InvocationTimeout", number)) setInvocationTimeout(number);
  if (intMember(root, "ConnectTimeout", number)) setConnectTimeout(number);
  if (intMember(root, "DispatcherThreads", number)) setDispatcherThreads(number);
  if (intMember(root, "ForwardBufferSize", number)) setForwardBufferSize(number);
  if (intMember(root, "SocketBufferSize", number)) setSocketBufferSize(number);
  if (intMember(root, "SlaveRegisterTimeout", number)) setSlaveRegisterTimeout(number);
  if (intMember(root, "SlaveUnregisterTimeout", number)) setSlaveUnregisterTimeout(number);
  if (intMember(root, "HeartbeatPollDelay", number)) setHeartbeatPollDelay(number);
  if (intMember(root, "HeartbeatInvokeTimeout", number)) setHeartbeatInvokeTimeout(number);
  if (boolMember(root, "JSONAllowed", flag)) setJSONAllowed(flag);
  if (boolMember(root, "BinaryAllowed", flag)) setBinaryAllowed(flag);
  if (boolMember(root, "TCPAllowed", flag)) setTCPAllowed(flag);
  if (boolMember(root, "SSLAllowed", flag)) setSSLAllowed(flag);
  if (intMember(root, "BinaryPacketBufferSize", number)) setBinaryPacketBufferSize(number);
  if (intMember(root, "BinaryMaxPacketSize", number)) setBinaryMaxPacketSize(number);
  if (intMember(root, "JSONMaxPacketSize", number)) setJSONMaxPacketSize(number);
  if (textMember(root, "ActiveCharSet", text)) setActiveCharSet(text.c_str());
  if (intMember(root, "CoInitModel", number)) setCoInitModel(number);
  if (intMember(root, "reactorDeadSocketCheckInterval", number)) {
    setReactorDeadSocketCheckInterval(number);
  }
  if (intMember(root, "reactorDeadSocketTimeout", number)) setReactorDeadSocketTimeout(number);
  if (intMember(root, "reactorSelectTimeout", number)) setReactorSelectTimeout(number);
  if (boolMember(root, "socketLinger", flag)) setSocketLinger(flag);
  if (boolMember(root, "socketKeepAlive", flag)) setSocketKeepAlive(flag);
  if (boolMember(root, "socketTcpNoDelay", flag)) setSocketTcpNoDelay(flag);
  if (boolMember(root, "socketReuseAddress", flag)) setSocketReuseAddress(flag);
  if (boolMember(root, "socketIpv6Only", flag)) setSocketIpv6Only(flag);
  if (intMember(root, "socketBackingLog", number)) setSocketBackingLog(number);
  if (boolMember(root, "WebSocketAllowed", flag)) setWebSocketAllowed(flag);
}

int Config::getInvocationTimeout() const { return InvocationTimeout; }

void Config::setInvocationTimeout(const int& value) { InvocationTimeout = value; }

int Config::getConnectTimeout() const { return ConnectTimeout; }

void Config::setConnectTimeout(const int& value) { ConnectTimeout = value; }

int Config::getDispatcherThreads() const { return DispatcherThreads; }

void Config::setDispatcherThreads(const int& value) { DispatcherThreads = value; }

int Config::getForwardBufferSize() const { return ForwardBufferSize; }

void Config::setForwardBufferSize(const int& value) { ForwardBufferSize = value; }

int Config::getSocketBufferSize() const { return SocketBufferSize; }

void Config::setSocketBufferSize(const int& value) { SocketBufferSize = value; }

int Config::getSlaveRegisterTimeout() const { return SlaveRegisterTimeout; }

void Config::setSlaveRegisterTimeout(const int& value) { SlaveRegisterTimeout = value; }

int Config::getSlaveUnregisterTimeout() const { return SlaveUnregisterTimeout; }

void Config::setSlaveUnregisterTimeout(const int& value) { SlaveUnregisterTimeout = value; }

int Config::getHeartbeatPollDelay() const { return HeartbeatPollDelay; }

void Config::setHeartbeatPollDelay(const int& value) { HeartbeatPollDelay = value; }

int Config::getHeartbeatInvokeTimeout() const { return HeartbeatInvokeTimeout; }

void Config::setHeartbeatInvokeTimeout(const int& value) { HeartbeatInvokeTimeout = value; }

bool Config::getJSONAllowed() const { return JSONAllowed; }

void Config::setJSONAllowed(bool value) { JSONAllowed = value; }

bool Config::getBinaryAllowed() const { return BinaryAllowed; }

void Config::setBinaryAllowed(bool value) { BinaryAllowed = value; }

bool Config::getTCPAllowed() const { return TCPAllowed; }

void Config::setTCPAllowed(bool value) { TCPAllowed = value; }

bool Config::getSSLAllowed() const { return SSLAllowed; }

void Config::setSSLAllowed(bool value) { SSLAllowed = value; }

int Config::getBinaryPacketBufferSize() const { return BinaryPacketBufferSize; }

void Config::setBinaryPacketBufferSize(const int& value) { BinaryPacketBufferSize = value; }

int Config::getBinaryMaxPacketSize() const { return BinaryMaxPacketSize; }

void Config::setBinaryMaxPacketSize(const int& value) { BinaryMaxPacketSize = value; }

int Config::getJSONMaxPacketSize() const { return JSONMaxPacketSize; }

void Config::setJSONMaxPacketSize(const int& value) { JSONMaxPacketSize = value; }

const char* Config::getActiveCharSet() const { return ActiveCharSet.c_str(); }

// A null text is no character set name: the key keeps its value.

void Config::setActiveCharSet(const char* value) {
  if (value != nullptr) ActiveCharSet = value;
}

int Config::getCoInitModel() const { return CoInitModel; }

void Config::setCoInitModel(const int& value) { CoInitModel = value; }

int Config::getReactorDeadSocketCheckInterval() const { return reactorDeadSocketCheckInterval; }

void Config::setReactorDeadSocketCheckInterval(int value) {
  reactorDeadSocketCheckInterval = value;
}

int Config::getReactorDeadSocketTimeout() const { return reactorDeadSocketTimeout; }

void Config::setReactorDeadSocketTimeout(int value) { reactorDeadSocketTimeout = value; }

int Config::getReactorSelectTimeout() const { return reactorSelectTimeout; }

void Config::setReactorSelectTimeout(int value) { reactorSelectTimeout = value; }

bool Config::getSocketLinger() const { return socketOptions.linger; }

void Config::setSocketLinger(bool value) { socketOptions.linger = value; }

bool Config::getSocketKeepAlive() const { return socketOptions.keepAlive; }

void Config::setSocketKeepAlive(bool value) { socketOptions.keepAlive = value; }

bool Config::getSocketTcpNoDelay() const { return socketOptions.tcpNoDelay; }

void Config::setSocketTcpNoDelay(bool value) { socketOptions.tcpNoDelay = value; }

bool Config::getSocketReuseAddress() const { return socketOptions.reuseAddress; }

void Config::setSocketReuseAddress(bool value) { socketOptions.reuseAddress = value; }

bool Config::getSocketIpv6Only() const { return socketOptions.ipv6Only; }

void Config::setSocketIpv6Only(bool value) { socketOptions.ipv6Only = value; }

int Config::getSocketBackingLog() const { return socketOptions.backlog; }

void Config::setSocketBackingLog(const int& value) { socketOptions.backlog = value; }

bool Config::getWebSocketAllowed() const { return WebSocketAllowed; }

void Config::setWebSocketAllowed(bool value) { WebSocketAllowed = value; }

IDispatcherThreadScope* Config::getDispatcherThreadScope() const {
  return dispatcherThreadScope.get();
}

void Config::setDispatcherThreadScope(IDispatcherThreadScope* scope) {
  dispatcherThreadScope = scope;  // references the new scope first
}

}  // namespace ZUVI
