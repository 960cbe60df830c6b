// KOBService: the program's entry. It sets up logging from
// "KOBServiceLogConfig.cfg" in its own directory (watched for changes),
// makes the service object, which reads "KOBConfig.xml" from there, ties
// itself to crash reporting, and hands the service to the one runner that
// the command line names:
//
//   (no argument)  run as the systemd service "KOBService" (registered for
//                  manual start when its unit is missing)
//   --install      install the unit for automatic start
//   --uninstall    remove the unit
//   --console      run in the console until SIGINT, SIGHUP or SIGTERM
//
// The exit code is the runner's result (a negative one as its low byte).
// Anything else, or more than one argument, ends with -1 and no output. A
// configuration file the service refuses ends with its message on the
// standard error stream and exit code 1, whatever the command line.
//
// The program ends through EndKOBProcess, which flushes its streams and the
// logs and then calls _exit: commit threads that a stop's bounded wait left
// running never meet static destruction.
#include <signal.h>

#include <exception>
#include <iostream>
#include <string>

#include <log4cxx/file.h>
#include <log4cxx/logger.h>
#include <log4cxx/propertyconfigurator.h>

#include "common/userlocale.h"
#include "faultsnap/faultsnap.h"
#include "hostrun/serverapp.h"
#include "libkobservice/newkobservice.h"
#include "libkobservice/processend.h"
#include "programdirectory.h"
#include "zuvi/exception.h"

namespace {

const char kVersion[] = "1.12.0.7";

const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.Main");
  return logger;
}

const wchar_t kServiceName[] = L"KOBService";
const wchar_t kDisplayName[] = L"ZELTO Kobrin Service";

// Runs what the command line names; -1 for anything but one of the switches.
int RunSwitch(int argc, const char* argv[], hostrun::IService* service) {
  const std::wstring version = WidenLeniently(kVersion);
  if (argc == 1) {
    LOG4CXX_INFO(Logger(), L"Starting KOB service version " << version);
    return hostrun::ServerApp::runService(service, kServiceName, kDisplayName);
  }
  if (argc != 2) return -1;
  const std::string option = argv[1];
  if (option == "--install") {
    LOG4CXX_INFO(Logger(), L"Installing KOB service");
    return hostrun::ServerApp::installService(service, kServiceName, kDisplayName);
  }
  if (option == "--uninstall") {
    LOG4CXX_INFO(Logger(), L"Uninstalling KOB service");
    return hostrun::ServerApp::uninstallService(service, kServiceName, kDisplayName);
  }
  if (option == "--console") {
    LOG4CXX_INFO(Logger(), L"Starting KOB service " << version << L" from console");
    return hostrun::ServerApp::runConsole(service);
  }
  return -1;
}

int Run(int argc, const char* argv[], const std::string& directory) {
  const std::wstring wideDirectory = WidenLeniently(directory);
  hostrun::IService* service = nullptr;
  try {
    service = NewKOBService(wideDirectory.c_str(), wideDirectory.c_str(), true);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  IncludeMiniDump();
  return RunSwitch(argc, argv, service);
}

}  // namespace

int main(int argc, const char* argv[]) {
  signal(SIGPIPE, SIG_IGN);
  Common::SetUserLocale();
  int code = 1;
  try {
    const std::string directory = ProgramDirectory(argc > 0 ? argv[0] : nullptr);
    log4cxx::PropertyConfigurator::configureAndWatch(
        log4cxx::File(directory + "KOBServiceLogConfig.cfg"));
    code = Run(argc, argv, directory);
  } catch (const std::exception& e) {
    std::cerr << "KOBService: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "KOBService: unknown exception" << std::endl;
  }
  EndKOBProcess(code);
}
