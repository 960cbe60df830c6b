// KOBService: the program's entry. It sets up logging from
// "KOBServiceLogConfig.cfg" in its own directory (watched for changes),
// makes the service object, which reads "KOBConfig.xml" from there, and runs
// it as the one switch on the command line says.
//
// "--console" runs the service in the console until SIGINT, SIGHUP or
// SIGTERM (hostrun's console run; a start that fails ends with 1). No argument
// (the system-service run), "--install" and "--uninstall" are not available
// in this program yet: one line on the standard error stream, exit code 2.
// Anything else, or more than one argument, ends with -1 and no output. A
// configuration file the service refuses ends with its message on the
// standard error stream and exit code 1, whatever the command line.
//
// The program ends with _exit after flushing its streams and the logs:
// threads the service leaves running never meet static destruction.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <log4cxx/file.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>

#include "common/userlocale.h"
#include "hostrun/serverapp.h"
#include "libkobservice/newkobservice.h"
#include "programdirectory.h"
#include "zuvi/exception.h"

namespace {

const char kVersion[] = "1.12.0.7";

const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.Main");
  return logger;
}

int NotAvailable(const char* what) {
  std::cerr << "KOBService: " << what << " is not available in this version; use --console" << std::endl;
  return 2;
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

  if (argc == 1) return NotAvailable("running as a system service");
  if (argc != 2) return -1;
  const std::string option = argv[1];
  if (option == "--install") return NotAvailable("installing the service");
  if (option == "--uninstall") return NotAvailable("uninstalling the service");
  if (option != "--console") return -1;
  LOG4CXX_INFO(Logger(), L"Starting KOB service " << WidenLeniently(kVersion) << L" from console");
  return hostrun::ServerApp::runConsole(service);
}

[[noreturn]] void Finish(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  log4cxx::LogManager::shutdown();
  _exit(code);
}

}  // namespace

int main(int argc, const char* argv[]) {
  signal(SIGPIPE, SIG_IGN);
  Common::SetUserLocale();
  int code = 1;
  try {
    const std::string directory = ProgramDirectory(argc > 0 ? argv[0] : nullptr);
    log4cxx::PropertyConfigurator::configureAndWatch(log4cxx::File(directory + "KOBServiceLogConfig.cfg"));
    code = Run(argc, argv, directory);
  } catch (const std::exception& e) {
    std::cerr << "KOBService: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "KOBService: unknown exception" << std::endl;
  }
  Finish(code);
}
