// KOBService: the service object that a runner starts and stops. It owns the
// configuration (read once from "KOBConfig.xml") and the remote-invocation
// core of the process.
//
// initInstance configures and creates the core, creates the root object
// (registered as "KOBService"; this object holds it, and it is handed what
// it needs: the configuration, the home directory, and a handler that stops
// the service through the run's control object) and listens on ListenPort on every interface
// (0 lets the system pick; ListenPort() tells the port in use). A start that
// fails is logged (and written to the standard error stream), what it made is
// shut down again, and it returns false. exitInstance stops listening, shuts
// the root object and then the core down, and with killOnExit starts a
// thread that ends the process with _exit(0) after the kill delay.
//
// One service runs in a process at a time: a start while another service
// object runs fails. The program makes one object through NewKOBService;
// tests make their own.
// Logger "KOBService.Service".
#ifndef LIBKOBSERVICE_SRC_ROOT_KOBSERVICE_H_
#define LIBKOBSERVICE_SRC_ROOT_KOBSERVICE_H_

#include <atomic>
#include <string>

#include "common/smartptr.h"
#include "hostrun/iservice.h"
#include "kobinterface/kob.h"
#include "support/kobconfig.h"
#include "zuvi/core.h"

class KOBImpl;

class KOBService : public hostrun::IService {
 public:
  // Keeps the directories (null homeDir: empty; null configDir: homeDir) and
  // reads the configuration; throws the configuration's UserException.
  KOBService(const wchar_t* homeDir, const wchar_t* configDir, bool killOnExit);
  ~KOBService() override;
  KOBService(const KOBService&) = delete;
  KOBService& operator=(const KOBService&) = delete;

  bool initInstance(hostrun::IServiceControl* control) override;
  void exitInstance() override;
  // The runner's error texts are dropped.
  void reportError(const wchar_t* text) override;

  const KOBConfig& Config() const { return config; }
  const std::wstring& HomeDir() const { return homeDir; }
  // The control object of the current run; null before initInstance.
  hostrun::IServiceControl* Control() const { return control.load(); }
  // The TCP port the service listens on; 0 when it does not listen.
  int ListenPort() const { return boundPort.load(); }
  // The root object of the current run; null when the service does not run.
  // Only for the thread that starts and stops the service.
  KOBImpl* Root() const { return root.get(); }

  // The object made by NewKOBService; null before.
  static KOBService* Published();
  // The published service's marker words, or the built-in ones.
  static TokenMarkers ConfiguredTokenMarkers();
  // Makes the object of NewKOBService once.
  static KOBService* Publish(const wchar_t* homeDir, const wchar_t* configDir, bool killOnExit);

 private:
  // Shuts the root object down and lets it go, and with it this object's
  // claim to be the service of the process.
  void ShutdownRoot();
  // Reports a failed start (log and standard error) and shuts down what it
  // made.
  void AbandonStart(const char* reason);
  // Body of the kill-self thread.
  static void KillSelf();

  std::wstring homeDir;
  std::wstring configDir;
  bool killOnExit;
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<KOBImpl> root;
  std::atomic<hostrun::IServiceControl*> control{nullptr};
  std::atomic<int> boundPort{0};
  KOBConfig config;
};

#endif  // LIBKOBSERVICE_SRC_ROOT_KOBSERVICE_H_
