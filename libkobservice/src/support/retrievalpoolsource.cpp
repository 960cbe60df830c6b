// Starting and stopping the retrieval thread pool.
#include "support/retrievalpoolsource.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <log4cxx/logger.h>

#include "zuvi/exception.h"

std::shared_ptr<RetrievalPool> RetrievalPoolSource::Get() {
  // The check and the start are under one lock, so callers racing on the first Get start only one
  // pool.
  std::lock_guard<std::mutex> guard(lock);
  if (pool) return pool;
  if (stopped) throw ZUVI::RuntimeException("the retrieval thread pool has been stopped", false);
  long workers = threads;
  // With threads 0 and 8 hardware threads there are 7 workers. A count of 0 or 1 hardware threads,
  // or a negative setting, is raised to 1.
  if (threads == 0) workers = static_cast<long>(std::thread::hardware_concurrency()) - 1;
  if (workers < 1) workers = 1;
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.KOB");
  LOG4CXX_INFO(logger, "Starting threadpool with " << workers << " threads");
  try {
    // If the start fails, pool stays null, so a later Get tries again.
    pool = std::make_shared<RetrievalPool>(static_cast<std::size_t>(workers));
  } catch (const std::exception& e) {
    throw ZUVI::RuntimeException(
        (std::string("Unable to start the retrieval thread pool: ") + e.what()).c_str(), true);
  }
  return pool;
}

void RetrievalPoolSource::Stop() {
  std::shared_ptr<RetrievalPool> stopping;
  {
    std::lock_guard<std::mutex> guard(lock);
    stopped = true;
    // The pool is moved out under the lock, so a second Stop finds nothing to stop. The lock is
    // released before the workers are joined.
    stopping = std::move(pool);
  }
  if (stopping) stopping->Stop();
}
