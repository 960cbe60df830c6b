// Test support: what this process holds right now, read from /proc: its
// threads by name, its open sockets and its resident memory. Tests compare a
// reading taken before with one taken after, usually through awaitValue
// (eventually.h) since threads and sockets go away on their own time.
//
// A thread is listed under its name only once it has named itself, which is
// after the call that started it has returned, and it stays listed until it
// has wholly left the system, a little after the join that waited for it has
// returned. A count read at one instant may therefore miss a thread just
// started or still see one just joined: awaitThreadsNamed waits for the
// count a test expects.
#ifndef TESTING_PROCESSPROBES_H_
#define TESTING_PROCESSPROBES_H_

#include <chrono>
#include <cstddef>
#include <set>
#include <string>

#include "testing/eventually.h"

namespace kobtest {

// The names of this process's threads (as they named themselves).
std::multiset<std::string> threadNames();
// How many threads of this process have names that begin with `prefix`.
int threadsNamed(const std::string& prefix);
// threadsNamed(prefix) once it equals `count`, or the last reading when it
// has not within `timeout`.
inline int awaitThreadsNamed(const std::string& prefix, int count,
                             std::chrono::milliseconds timeout = kPatience) {
  return awaitValue([&] { return threadsNamed(prefix); }, [&](int n) { return n == count; },
                    timeout);
}

// The number of sockets this process has open. Other descriptors (files,
// event and timer descriptors the libraries open and close on their own)
// are left out, so that a count taken before a test compares with one taken
// after.
int openSockets();

// The resident memory of this process in bytes.
std::size_t residentMemory();

}  // namespace kobtest

#endif  // TESTING_PROCESSPROBES_H_
