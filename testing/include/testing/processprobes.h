// Test support: what this process holds right now, read from /proc: its
// threads by name, its open sockets and its resident memory. Tests compare a
// reading taken before with one taken after, usually through awaitValue
// (eventually.h) since threads and sockets go away on their own time.
#ifndef TESTING_PROCESSPROBES_H_
#define TESTING_PROCESSPROBES_H_

#include <cstddef>
#include <set>
#include <string>

namespace kobtest {

// The names of this process's threads (as they named themselves).
std::multiset<std::string> threadNames();
// How many threads of this process have names that begin with `prefix`.
int threadsNamed(const std::string& prefix);

// The number of sockets this process has open. Other descriptors (files,
// event and timer descriptors the libraries open and close on their own)
// are left out, so that a count taken before a test compares with one taken
// after.
int openSockets();

// The resident memory of this process in bytes.
std::size_t residentMemory();

}  // namespace kobtest

#endif  // TESTING_PROCESSPROBES_H_
