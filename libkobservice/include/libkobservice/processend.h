// The end of a process that ran the service.
//
// A stop waits for the service's commit threads for a bounded time (the
// invocation time-out) and then leaves them running: a commit the database
// holds up still writes and logs. Static destruction frees the logging and
// the other globals such a thread uses, so a program that ran the service
// ends through EndKOBProcess, which runs none of it, at least when commit
// threads still run.
#ifndef LIBKOBSERVICE_PROCESSEND_H_
#define LIBKOBSERVICE_PROCESSEND_H_

// The number of the service's commit threads that still run.
int RunningCommitThreads();

// Ends the process with `status` as a kill would: flushes the standard
// streams and closes the logs (log4cxx), then calls _exit, so that no static
// destructor and no atexit handler runs while other threads may still use
// what they free. The database rolls back the transaction of a commit still
// under way; its client gets no result for it.
[[noreturn]] void EndKOBProcess(int status);

#endif  // LIBKOBSERVICE_PROCESSEND_H_
