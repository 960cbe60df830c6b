// ZUVI::IConfig: the settings a core is created with, and ZUVI::Config, its
// implementation.
//
// One getter and one setter per key (time-outs in milliseconds, thread
// counts, buffer sizes, the allowed encodings, the character set of narrow
// texts, COM initialisation, reactor timing, socket options), loading from
// and storing as a JSON object, and the dispatcher thread scope. Setters
// store the value unchanged; no range is tested. There is no lock: set keys
// before the core is created. Defaults come from ZUVI::ICore::standardConfig.
//
// load applies, in the order of the getters, each key that the document's
// root object holds with a suitable kind: int keys take any integral member
// (bool, byte, short, int, long; a long outside the int range fails with
// std::runtime_error "long out of integer range", leaving the keys before it
// applied and the later ones untouched), bool keys only bool members,
// ActiveCharSet only a string. Members of other kinds and unknown names are
// ignored. An empty stream changes nothing; text that does not parse throws
// ZUVI::InternalException "json parse error" and changes nothing.
#ifndef ZUVI_CONFIG_H_
#define ZUVI_CONFIG_H_

#include <istream>
#include <ostream>
#include <string>

#include "common/refcnt.h"
#include "common/smartptr.h"
#include "ferrox-dev/socketoptions.h"
#include "zuvi/dispatcherthreadscope.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT IConfig : public virtual Common::IRefCnt {
 public:
  // Writes every key as one indented JSON object (keys in byte order of
  // their names) followed by a line feed. The scope is not stored.
  virtual void store(std::ostream& out) const = 0;
  // Applies the keys of a JSON object read from the stream (see above).
  virtual void load(std::istream& in) = 0;

  // getActiveCharSet's text stays valid until the next setActiveCharSet.
  virtual int getInvocationTimeout() const = 0;
  virtual void setInvocationTimeout(const int& value) = 0;
  virtual int getConnectTimeout() const = 0;
  virtual void setConnectTimeout(const int& value) = 0;
  virtual int getDispatcherThreads() const = 0;
  virtual void setDispatcherThreads(const int& value) = 0;
  virtual int getForwardBufferSize() const = 0;
  virtual void setForwardBufferSize(const int& value) = 0;
  virtual int getSocketBufferSize() const = 0;
  virtual void setSocketBufferSize(const int& value) = 0;
  virtual int getSlaveRegisterTimeout() const = 0;
  virtual void setSlaveRegisterTimeout(const int& value) = 0;
  virtual int getSlaveUnregisterTimeout() const = 0;
  virtual void setSlaveUnregisterTimeout(const int& value) = 0;
  virtual int getHeartbeatPollDelay() const = 0;
  virtual void setHeartbeatPollDelay(const int& value) = 0;
  virtual int getHeartbeatInvokeTimeout() const = 0;
  virtual void setHeartbeatInvokeTimeout(const int& value) = 0;
  virtual bool getJSONAllowed() const = 0;
  virtual void setJSONAllowed(bool value) = 0;
  virtual bool getBinaryAllowed() const = 0;
  virtual void setBinaryAllowed(bool value) = 0;
  virtual bool getTCPAllowed() const = 0;
  virtual void setTCPAllowed(bool value) = 0;
  virtual bool getSSLAllowed() const = 0;
  virtual void setSSLAllowed(bool value) = 0;
  virtual int getBinaryPacketBufferSize() const = 0;
  virtual void setBinaryPacketBufferSize(const int& value) = 0;
  // The largest packet received or sent, in bytes (binary: header included;
  // JSON: the message text); a peer that announces or sends a larger one
  // is closed, a larger one to send fails. 0 or less: the encoding's own
  // bound of 2 GiB - 1.
  virtual int getBinaryMaxPacketSize() const = 0;
  virtual void setBinaryMaxPacketSize(const int& value) = 0;
  virtual int getJSONMaxPacketSize() const = 0;
  virtual void setJSONMaxPacketSize(const int& value) = 0;
  // What all the connections of the process may hold for their peers, in
  // MiB: messages under way, received calls in service and packets not yet
  // written. Beyond it a large message waits to be read, and the peers that
  // have held theirs longest without moving them are closed. 0 or less: no
  // budget. Each core compares the whole process with its own value.
  virtual int getPeerMemoryBudget() const = 0;
  virtual void setPeerMemoryBudget(const int& value) = 0;
  virtual const char* getActiveCharSet() const = 0;
  virtual void setActiveCharSet(const char* value) = 0;
  virtual int getCoInitModel() const = 0;
  virtual void setCoInitModel(const int& value) = 0;
  virtual int getReactorDeadSocketCheckInterval() const = 0;
  virtual void setReactorDeadSocketCheckInterval(int value) = 0;
  virtual int getReactorDeadSocketTimeout() const = 0;
  virtual void setReactorDeadSocketTimeout(int value) = 0;
  virtual int getReactorSelectTimeout() const = 0;
  virtual void setReactorSelectTimeout(int value) = 0;
  virtual bool getSocketLinger() const = 0;
  virtual void setSocketLinger(bool value) = 0;
  virtual bool getSocketKeepAlive() const = 0;
  virtual void setSocketKeepAlive(bool value) = 0;
  virtual bool getSocketTcpNoDelay() const = 0;
  virtual void setSocketTcpNoDelay(bool value) = 0;
  virtual bool getSocketReuseAddress() const = 0;
  virtual void setSocketReuseAddress(bool value) = 0;
  virtual bool getSocketIpv6Only() const = 0;
  virtual void setSocketIpv6Only(bool value) = 0;
  virtual int getSocketBackingLog() const = 0;
  virtual void setSocketBackingLog(const int& value) = 0;
  virtual bool getWebSocketAllowed() const = 0;
  virtual void setWebSocketAllowed(bool value) = 0;
  // The scope held (null by default), without adding a reference.
  virtual IDispatcherThreadScope* getDispatcherThreadScope() const = 0;
  // Holds `scope` (may be null); the new one is referenced before the old
  // one is let go, so setting the held scope again is safe.
  virtual void setDispatcherThreadScope(IDispatcherThreadScope* scope) = 0;

 protected:
  ~IConfig() override;
};

class ZUVI_EXPORT Config : public virtual IConfig {
 public:
  // Every key at its default; ActiveCharSet empty (standardConfig fills in
  // the current locale's character set).
  Config();

  void store(std::ostream& out) const override;
  void load(std::istream& in) override;

  int getInvocationTimeout() const override;
  void setInvocationTimeout(const int& value) override;
  int getConnectTimeout() const override;
  void setConnectTimeout(const int& value) override;
  int getDispatcherThreads() const override;
  void setDispatcherThreads(const int& value) override;
  int getForwardBufferSize() const override;
  void setForwardBufferSize(const int& value) override;
  int getSocketBufferSize() const override;
  void setSocketBufferSize(const int& value) override;
  int getSlaveRegisterTimeout() const override;
  void setSlaveRegisterTimeout(const int& value) override;
  int getSlaveUnregisterTimeout() const override;
  void setSlaveUnregisterTimeout(const int& value) override;
  int getHeartbeatPollDelay() const override;
  void setHeartbeatPollDelay(const int& value) override;
  int getHeartbeatInvokeTimeout() const override;
  void setHeartbeatInvokeTimeout(const int& value) override;
  bool getJSONAllowed() const override;
  void setJSONAllowed(bool value) override;
  bool getBinaryAllowed() const override;
  void setBinaryAllowed(bool value) override;
  bool getTCPAllowed() const override;
  void setTCPAllowed(bool value) override;
  bool getSSLAllowed() const override;
  void setSSLAllowed(bool value) override;
  int getBinaryPacketBufferSize() const override;
  void setBinaryPacketBufferSize(const int& value) override;
  int getBinaryMaxPacketSize() const override;
  void setBinaryMaxPacketSize(const int& value) override;
  int getJSONMaxPacketSize() const override;
  void setJSONMaxPacketSize(const int& value) override;
  int getPeerMemoryBudget() const override;
  void setPeerMemoryBudget(const int& value) override;
  const char* getActiveCharSet() const override;
  void setActiveCharSet(const char* value) override;
  int getCoInitModel() const override;
  void setCoInitModel(const int& value) override;
  int getReactorDeadSocketCheckInterval() const override;
  void setReactorDeadSocketCheckInterval(int value) override;
  int getReactorDeadSocketTimeout() const override;
  void setReactorDeadSocketTimeout(int value) override;
  int getReactorSelectTimeout() const override;
  void setReactorSelectTimeout(int value) override;
  bool getSocketLinger() const override;
  void setSocketLinger(bool value) override;
  bool getSocketKeepAlive() const override;
  void setSocketKeepAlive(bool value) override;
  bool getSocketTcpNoDelay() const override;
  void setSocketTcpNoDelay(bool value) override;
  bool getSocketReuseAddress() const override;
  void setSocketReuseAddress(bool value) override;
  bool getSocketIpv6Only() const override;
  void setSocketIpv6Only(bool value) override;
  int getSocketBackingLog() const override;
  void setSocketBackingLog(const int& value) override;
  bool getWebSocketAllowed() const override;
  void setWebSocketAllowed(bool value) override;
  IDispatcherThreadScope* getDispatcherThreadScope() const override;
  void setDispatcherThreadScope(IDispatcherThreadScope* scope) override;

 protected:
  ~Config() override;

 private:
  // The int and bool keys, one slot each (a bool as 0 or 1); the key table in
  // config.cpp names the slots and gives their defaults.
  static constexpr int kNumberKeys = 28;
  int numbers[kNumberKeys];
  std::string ActiveCharSet;
  Common::SmartPtr<IDispatcherThreadScope> dispatcherThreadScope;
};

}  // namespace ZUVI

#endif  // ZUVI_CONFIG_H_
