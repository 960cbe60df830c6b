// Test support: a stand-in for systemd's notification socket: a datagram socket bound in a
// directory, whose path goes into NOTIFY_SOCKET, and the messages sent to it.
#ifndef TESTING_NOTIFYSOCKET_H_
#define TESTING_NOTIFYSOCKET_H_

#include <string>
#include <vector>

namespace kobtest {

class NotifySocket {
 public:
  // Binds "<directory>/notify"; throws std::runtime_error on failure.
  explicit NotifySocket(const std::string& directory);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The messages received so far and not yet taken, in order of arrival.
  std::vector<std::string> take();

 private:
  int fd_ = -1;
  std::string path_;
};

// The check point in a status message ("STATUS=Starting (step <n>)..."), or -1.
int checkPointOf(const std::string& message);

}  // namespace kobtest

#endif  // TESTING_NOTIFYSOCKET_H_
