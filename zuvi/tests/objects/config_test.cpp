// ZUVI::Config: defaults, accessors, the stored JSON text and what load
// accepts, ignores and refuses.
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/charsetconverter.h"
#include "testing/logcapture.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"

namespace {

// Every config in these tests comes from here, so the values checked in
// StandardConfigHasEveryDefault are the starting point that each later comparison measures
// against.
Common::SmartPtr<ZUVI::IConfig> standard() { return ZUVI::ICore::standardConfig(); }

// Returns the whole config as the JSON text that store writes, so a test can compare every key at
// once instead of calling each getter.
std::string stored(const ZUVI::IConfig& config) {
  std::ostringstream out;
  config.store(out);
  return out.str();
}

// Wraps the text in a stream for load; anything load throws leaves this helper unchanged, which
// the error tests rely on to check the exception type and message.
void load(ZUVI::IConfig& config, const std::string& text) {
  std::istringstream in(text);
  config.load(in);
}

// Keys are sorted by byte value, so the capitalised keys come before the lower-case reactor and
// socket keys. Each line has a three-space indent and " : " between key and value, and the text
// ends with a newline. 67108864 is 64 << 20 and 16777216 is 16 << 20. ActiveCharSet reads "UTF-8"
// only because the test that uses this text sets it.
const char kDefaultDocument[] =
    "{\n"
    "   \"ActiveCharSet\" : \"UTF-8\",\n"
    "   \"BinaryAllowed\" : true,\n"
    "   \"BinaryMaxPacketSize\" : 67108864,\n"
    "   \"BinaryPacketBufferSize\" : 16384,\n"
    "   \"CoInitModel\" : -1,\n"
    "   \"ConnectTimeout\" : 15000,\n"
    "   \"DispatcherThreads\" : 3,\n"
    "   \"ForwardBufferSize\" : 1048576,\n"
    "   \"HeartbeatInvokeTimeout\" : 1000,\n"
    "   \"HeartbeatPollDelay\" : 30000,\n"
    "   \"InvocationTimeout\" : 5000,\n"
    "   \"JSONAllowed\" : true,\n"
    "   \"JSONMaxPacketSize\" : 16777216,\n"
    "   \"PeerMemoryBudget\" : 1024,\n"
    "   \"SSLAllowed\" : true,\n"
    "   \"SlaveRegisterTimeout\" : 30000,\n"
    "   \"SlaveUnregisterTimeout\" : 5000,\n"
    "   \"SocketBufferSize\" : 262144,\n"
    "   \"TCPAllowed\" : true,\n"
    "   \"WebSocketAllowed\" : true,\n"
    "   \"reactorDeadSocketCheckInterval\" : 5000,\n"
    "   \"reactorDeadSocketTimeout\" : 300000,\n"
    "   \"reactorSelectTimeout\" : 20,\n"
    "   \"socketBackingLog\" : 0,\n"
    "   \"socketIpv6Only\" : false,\n"
    "   \"socketKeepAlive\" : true,\n"
    "   \"socketLinger\" : true,\n"
    "   \"socketReuseAddress\" : true,\n"
    "   \"socketTcpNoDelay\" : true\n"
    "}\n";

TEST(Config, StandardConfigHasEveryDefault) {
  Common::SmartPtr<ZUVI::IConfig> c = standard();
  EXPECT_EQ(c->getInvocationTimeout(), 5000);
  EXPECT_EQ(c->getConnectTimeout(), 15000);
  EXPECT_EQ(c->getDispatcherThreads(), 3);
  EXPECT_EQ(c->getForwardBufferSize(), 1048576);
  EXPECT_EQ(c->getSocketBufferSize(), 262144);
  EXPECT_EQ(c->getSlaveRegisterTimeout(), 30000);
  EXPECT_EQ(c->getSlaveUnregisterTimeout(), 5000);
  EXPECT_EQ(c->getHeartbeatPollDelay(), 30000);
  EXPECT_EQ(c->getHeartbeatInvokeTimeout(), 1000);
  EXPECT_TRUE(c->getJSONAllowed());
  EXPECT_TRUE(c->getBinaryAllowed());
  EXPECT_TRUE(c->getTCPAllowed());
  EXPECT_TRUE(c->getSSLAllowed());
  EXPECT_EQ(c->getBinaryPacketBufferSize(), 16384);
  EXPECT_EQ(c->getBinaryMaxPacketSize(), 64 << 20);
  EXPECT_EQ(c->getJSONMaxPacketSize(), 16 << 20);
  EXPECT_EQ(c->getPeerMemoryBudget(), 1024);
  // The charset default follows the process locale, so it is compared with the converter's answer
  // rather than a fixed name; the ASSERT ends the test if the locale's charset cannot be found.
  std::string localeCharSet;
  ASSERT_TRUE(Common::CharSetConverter::getCurrentLocaleCharSet(localeCharSet));
  EXPECT_EQ(c->getActiveCharSet(), localeCharSet);
  EXPECT_EQ(c->getCoInitModel(), -1);
  EXPECT_EQ(c->getReactorDeadSocketCheckInterval(), 5000);
  EXPECT_EQ(c->getReactorDeadSocketTimeout(), 300000);
  EXPECT_EQ(c->getReactorSelectTimeout(), 20);
  EXPECT_TRUE(c->getSocketLinger());
  EXPECT_TRUE(c->getSocketKeepAlive());
  EXPECT_TRUE(c->getSocketTcpNoDelay());
  EXPECT_TRUE(c->getSocketReuseAddress());
  EXPECT_FALSE(c->getSocketIpv6Only());
  EXPECT_EQ(c->getSocketBackingLog(), 0);  // the system's maximum
  EXPECT_TRUE(c->getWebSocketAllowed());
  // The scope defaults to null and is never part of the stored text (see
  // DispatcherThreadScopeIsHeldByReference).
  EXPECT_EQ(c->getDispatcherThreadScope(), nullptr);
}

TEST(Config, StoreWritesTheStyledDocumentInKeyOrder) {
  Common::SmartPtr<ZUVI::IConfig> c = standard();
  // Pins the one locale-dependent value, so the byte-for-byte comparison with kDefaultDocument
  // holds on any machine.
  c->setActiveCharSet("UTF-8");
  EXPECT_EQ(stored(*c), kDefaultDocument);
}

// Sets every key away from its default; the values are distinct, so a key
// mixed up with another shows in the comparison.
void changeEveryKey(ZUVI::IConfig& c) {
  c.setInvocationTimeout(1);
  c.setConnectTimeout(2);
  // 3000 threads and a negative timeout are not clamped by the setters; the next test reads them
  // back unchanged.
  c.setDispatcherThreads(3000);
  c.setForwardBufferSize(4);
  c.setSocketBufferSize(5);
  c.setSlaveRegisterTimeout(6);
  c.setSlaveUnregisterTimeout(7);
  c.setHeartbeatPollDelay(8);
  c.setHeartbeatInvokeTimeout(9);
  c.setJSONAllowed(false);
  c.setBinaryAllowed(false);
  c.setTCPAllowed(false);
  c.setSSLAllowed(false);
  c.setBinaryPacketBufferSize(10);
  c.setBinaryMaxPacketSize(16);
  c.setJSONMaxPacketSize(17);
  c.setPeerMemoryBudget(18);
  c.setActiveCharSet("ISO-8859-1");
  c.setCoInitModel(11);
  c.setReactorDeadSocketCheckInterval(12);
  c.setReactorDeadSocketTimeout(-13);
  c.setReactorSelectTimeout(14);
  c.setSocketLinger(false);
  c.setSocketKeepAlive(false);
  c.setSocketTcpNoDelay(false);
  c.setSocketReuseAddress(false);
  c.setSocketIpv6Only(true);
  c.setSocketBackingLog(15);
  c.setWebSocketAllowed(false);
}

TEST(Config, SettersStoreValuesUnchangedAndSurviveStoreAndLoad) {
  Common::SmartPtr<ZUVI::IConfig> changed = standard();
  changeEveryKey(*changed);
  EXPECT_EQ(changed->getDispatcherThreads(), 3000);
  EXPECT_EQ(changed->getReactorDeadSocketTimeout(), -13);
  EXPECT_STREQ(changed->getActiveCharSet(), "ISO-8859-1");
  EXPECT_TRUE(changed->getSocketIpv6Only());
  EXPECT_EQ(changed->getSocketBackingLog(), 15);

  // Because every key was given a distinct value, equal stored text after a round trip shows that
  // each key was written and read back under its own name.
  Common::SmartPtr<ZUVI::IConfig> copy = standard();
  load(*copy, stored(*changed));
  EXPECT_EQ(stored(*copy), stored(*changed));

  // A second round trip starts from defaults, so load must also reproduce the default values, not
  // only changed ones.
  Common::SmartPtr<ZUVI::IConfig> fresh = standard();
  Common::SmartPtr<ZUVI::IConfig> reloaded = standard();
  load(*reloaded, stored(*fresh));
  EXPECT_EQ(stored(*reloaded), stored(*fresh));
}

TEST(Config, LoadAppliesOnlyMembersOfAcceptedKinds) {
  struct Case {
    const char* document;
    const char* key;       // the key to look at afterwards
    std::string expected;  // its value as the stored text shows it
  };
  // The cases show the rules of load. Unknown keys are skipped while known ones still apply.
  // Boolean keys take only JSON true or false, so 0 and "false" leave true. Integer keys take JSON
  // integers and also true, which is stored as 1, but not 16.0, 1e3, strings, null or arrays. Key
  // names match case-sensitively. A root that is not an object changes nothing and raises no
  // error. Comments in the text are accepted. CoInitModel accepts the lowest 32-bit value.
  const Case cases[] = {
      {"{\"InvocationTimeout\": 20000, \"NoSuchKey\": 1}", "InvocationTimeout", "20000"},
      {"{\"JSONAllowed\": 0}", "JSONAllowed", "true"},
      {"{\"JSONAllowed\": false}", "JSONAllowed", "false"},
      {"{\"JSONAllowed\": \"false\"}", "JSONAllowed", "true"},
      {"{\"DispatcherThreads\": true}", "DispatcherThreads", "1"},
      {"{\"DispatcherThreads\": 16.0}", "DispatcherThreads", "3"},
      {"{\"DispatcherThreads\": 1e3}", "DispatcherThreads", "3"},
      {"{\"DispatcherThreads\": \"16\"}", "DispatcherThreads", "3"},
      {"{\"DispatcherThreads\": null}", "DispatcherThreads", "3"},
      {"{\"CoInitModel\": -2147483648}", "CoInitModel", "-2147483648"},
      {"{\"SocketBufferSize\": 200}", "SocketBufferSize", "200"},
      {"{\"ActiveCharSet\": \"ISO-8859-1\"}", "ActiveCharSet", "\"ISO-8859-1\""},
      {"{\"ActiveCharSet\": 5}", "ActiveCharSet", "\"UTF-8\""},
      {"{\"socketBackingLog\": [7]}", "socketBackingLog", "0"},
      {"{\"invocationtimeout\": 7}", "InvocationTimeout", "5000"},
      {"[1, 2]", "InvocationTimeout", "5000"},
      {"42", "InvocationTimeout", "5000"},
      {"// before\n{ /* inside */ \"InvocationTimeout\" : 7 // after\n}", "InvocationTimeout", "7"},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<ZUVI::IConfig> config = standard();
    // Pins the charset so the case that expects "UTF-8" to remain holds whatever the locale is.
    config->setActiveCharSet("UTF-8");
    load(*config, c.document);
    const std::string text = stored(*config);
    // Builds the expected line in the styled form, for example "DispatcherThreads" : 1, and
    // searches for it, so the other keys need not be listed.
    const std::string line = std::string("\"") + c.key + "\" : " + c.expected;
    EXPECT_NE(text.find(line), std::string::npos) << c.document << "\n" << text;
  }
}

TEST(Config, AnEmptyStreamChangesNothingButBlanksDoNotParse) {
  Common::SmartPtr<ZUVI::IConfig> c = standard();
  const std::string before = stored(*c);
  // A stream with no characters at all is accepted and changes nothing.
  EXPECT_NO_THROW(load(*c, ""));
  EXPECT_EQ(stored(*c), before);

  // Whitespace alone, an unclosed object and a missing colon are all refused with
  // InternalException "json parse error", and the config's stored text stays exactly as before.
  for (const char* bad : {"   \n", "{\"InvocationTimeout\": 1", "{\"a\" 1}"}) {
    try {
      load(*c, bad);
      ADD_FAILURE() << bad;
    } catch (const ZUVI::InternalException& e) {
      EXPECT_STREQ(e.what(), "json parse error");
    }
    EXPECT_EQ(stored(*c), before) << bad;
  }
}

TEST(Config, ARangeErrorLeavesTheEarlierKeysApplied) {
  Common::SmartPtr<ZUVI::IConfig> first = standard();
  try {
    // 3000000000 is above the 32-bit maximum 2147483647, so load throws std::runtime_error.
    // InvocationTimeout is applied before ConnectTimeout, so neither key changes.
    load(*first, "{\"InvocationTimeout\": 3000000000, \"ConnectTimeout\": 1}");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "long out of integer range");
  }
  EXPECT_EQ(first->getInvocationTimeout(), 5000);
  EXPECT_EQ(first->getConnectTimeout(), 15000);

  // Applied in getter order, whatever the document's order.
  Common::SmartPtr<ZUVI::IConfig> later = standard();
  // Getter order is InvocationTimeout, then SocketBufferSize, then HeartbeatPollDelay.
  // InvocationTimeout 7 is applied, SocketBufferSize throws, and HeartbeatPollDelay is never
  // reached, even though it comes first in the document.
  EXPECT_THROW(load(*later,
                    "{\"HeartbeatPollDelay\": 1, \"SocketBufferSize\": 3000000000,"
                    " \"InvocationTimeout\": 7}"),
               std::runtime_error);
  EXPECT_EQ(later->getInvocationTimeout(), 7);
  EXPECT_EQ(later->getSocketBufferSize(), 262144);
  EXPECT_EQ(later->getHeartbeatPollDelay(), 30000);
}

TEST(Config, NullCharSetKeepsTheValue) {
  Common::SmartPtr<ZUVI::IConfig> c = standard();
  c->setActiveCharSet("UTF-8");
  // A null charset is ignored rather than cleared, so the previous name stays.
  c->setActiveCharSet(nullptr);
  EXPECT_STREQ(c->getActiveCharSet(), "UTF-8");
}

// Both hooks do nothing, so only the reference count inherited from the base matters to the test.
class CountingScope : public ZUVI::IDispatcherThreadScope {
 public:
  void onEnter() override {}
  void onLeave() override {}
};

TEST(Config, DispatcherThreadScopeIsHeldByReference) {
  Common::SmartPtr<ZUVI::IConfig> c = standard();
  CountingScope* scope = new CountingScope;
  // Afterwards the config holds the only reference, shown by the count of 1.
  c->setDispatcherThreadScope(scope);
  EXPECT_EQ(c->getDispatcherThreadScope(), scope);
  EXPECT_EQ(scope->RefCount(), 1);
  // Setting the held scope again must leave the count at 1 and the object alive, so the setter
  // cannot drop its reference before taking the new one.
  c->setDispatcherThreadScope(scope);  // the held one again: must stay alive
  EXPECT_EQ(scope->RefCount(), 1);
  EXPECT_EQ(c->getDispatcherThreadScope(), scope);
  EXPECT_EQ(stored(*c).find("Scope"), std::string::npos);

  // The extra reference keeps the scope alive when the config lets go: the count goes from 2 back
  // to 1, and this SmartPtr releases it at the end of the test.
  Common::SmartPtr<ZUVI::IDispatcherThreadScope> kept(scope);
  c->setDispatcherThreadScope(nullptr);
  EXPECT_EQ(c->getDispatcherThreadScope(), nullptr);
  EXPECT_EQ(scope->RefCount(), 1);
}

TEST(Config, StoreAndLoadTraceOnTheConfigLogger) {
  // Captures trace-level output of the config logger. Store and load each log exactly one line, in
  // call order, and even a load of empty text logs.
  kobtest::LogCapture capture("ZUVI.Core.Config", log4cxx::Level::getTrace());
  Common::SmartPtr<ZUVI::IConfig> c = standard();
  stored(*c);
  load(*c, "");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "TRACE");
  EXPECT_EQ(lines[0].message, "store");
  EXPECT_EQ(lines[1].message, "load");
}

}  // namespace
