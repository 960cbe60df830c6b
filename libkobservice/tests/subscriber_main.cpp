// A client of the service in a process of its own, for the tests of clients
// that die: it opens an application database, connects to a category with
// its callback object (subscribed and watched by heartbeats), writes
// "ready" and a line end to its standard output, and then waits until its
// standard input ends.
//
// Usage: kobservice_subscriber <port> <database> <category> <element space>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "categoryclient.h"
#include "common/userlocale.h"

int main(int argc, char** argv) {
  Common::SetUserLocale();
  if (argc != 5) return 2;
  const auto widen = [](const char* text) {
    return std::wstring(text, text + std::char_traits<char>::length(text));
  };
  kobservicetest::CategoryClient client(std::atoi(argv[1]));
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(widen(argv[2]));
  Common::SmartPtr<kob::ICategoryVC> category(db->ConnectToCategory(
      widen(argv[3]).c_str(), {kobservicetest::Set(widen(argv[4]))}, client.Callback()));
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
