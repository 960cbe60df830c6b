// ZUVI::ActiveConnectionHandshake: sends the request or provide and waits
// for the answer on the connecting thread.
#include "handshake/activeconnectionhandshake.h"

#include <log4cxx/logger.h>

#include <exception>

#include "common/logtext.h"
#include "core/baseconnection.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.ActiveConnectionHandshake");
  return instance;
}

}  // namespace

ActiveConnectionHandshake::ActiveConnectionHandshake(IConfig* configuration)
    : config(configuration) {}

ActiveConnectionHandshake::~ActiveConnectionHandshake() = default;

template <typename SendMessage>
ResourceResult ActiveConnectionHandshake::runHandshake(net::IChannel* negotiated,
                                                       IConnectionFactory* maker, const char* asked,
                                                       SendMessage sendMessage) {
  // Runs on the connecting thread with the lock held for the whole exchange; the answer arrives
  // through onHandleResult, which sets result and done and broadcasts the condition built over the
  // same lock.
  Common::ScopedLock guard(lock);
  // A null config falls back to kDefaultConnectTimeout, in milliseconds as AfterMilliseconds takes
  // it below.
  const int timeout = config ? config->getConnectTimeout() : kDefaultConnectTimeout;
  channel = negotiated;
  factory = maker;
  // Filled before sendMessage runs because both callers' lambdas read this member, not the
  // argument; a null resource is sent as an empty string.
  resource = asked != nullptr ? asked : "";
  // The channel may have failed already (done); then there is nobody to
  // send to. Otherwise the reactor is woken to write the message now
  // rather than at its next tick.
  if (!done) {
    sendMessage();
    if (channel) channel->refresh();
  }
  // The deadline counts from after the send, so ConnectTimeout covers only the wait for the
  // answer.
  const Common::Time deadline = Common::Time::AfterMilliseconds(timeout);
  while (!done) {
    // A true return while done is still unset is taken as the deadline passing; any other wake
    // goes round to test done again.
    if (condition.WaitForTimeout(deadline) && !done) {
      // Lets onHandleResult ignore a late answer instead of overwriting the result already
      // returned.
      timedOut = true;
      result = ResourceResult(ResourceResult::kTimeout, "timeout expired", 0);
      break;
    }
  }
  // Cleared on every outcome, so the handshake keeps neither once the caller has the result.
  channel.reset();
  factory.reset();
  return result;
}

ResourceResult ActiveConnectionHandshake::negotiateConnection(
    net::IChannel* negotiated, IConnectionFactory* maker, const char* asked,
    const std::vector<std::string>& encodings) {
  LOG4CXX_TRACE(logger(), "negotiateConnection");
  return runHandshake(negotiated, maker, asked, [&] { sendRequest(resource, encodings); });
}

ResourceResult ActiveConnectionHandshake::provideConnection(
    net::IChannel* negotiated, IConnectionFactory* maker, const char* service,
    const std::vector<std::string>& encodings, const std::vector<std::string>& redirects) {
  LOG4CXX_TRACE(logger(), "provideConnection");
  return runHandshake(negotiated, maker, service,
                      [&] { sendProvide(resource, encodings, redirects); });
}

void ActiveConnectionHandshake::onHandleResult(const ResourceResult& answer) {
  LOG4CXX_TRACE(logger(), "onHandleResult");
  // An answer after the time-out, or a second one, changes nothing.
  if (timedOut || done) return;
  // Stored first: a null connection from the factory still returns the accepted answer, while a
  // throwing factory replaces it with kResolveFailed below.
  result = answer;
  if (answer.code == ResourceResult::kAccepted && factory && channel) {
    try {
      Common::SmartPtr<BaseConnection> connection =
          factory->createConnection(channel, false, answer.message.c_str(), resource.c_str());
      if (connection) {
        // The new connection takes over the channel before the bytes that followed the answer are
        // handed to it, decoded by the chosen encoding.
        channel->setHandler(connection.get());
        deliverPending(connection.get(), answer.message);
      }
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(logger(), "onHandleResult: connection not made: " << Common::logText(
                                  e.what(), Common::kLogMessageLimit));
      result = ResourceResult(ResourceResult::kResolveFailed, e.what(), 0);
    } catch (...) {
      LOG4CXX_ERROR(logger(), "onHandleResult: connection not made: unknown exception caught");
      result = ResourceResult(ResourceResult::kResolveFailed, "unknown exception caught", 0);
    }
  }
  channel.reset();
  done = true;
  condition.Broadcast();
}

void ActiveConnectionHandshake::onHandleRequest(const std::string&,
                                                const std::vector<std::string>&) {
  // The connecting side expects only a result, redirect or error; a request ends the wait as an
  // invalid answer.
  onHandleResult(ResourceResult(ResourceResult::kInvalidMessage, "unexpected request", 0));
}

void ActiveConnectionHandshake::onHandleProvide(const std::string&, const std::vector<std::string>&,
                                                const std::vector<std::string>&) {
  onHandleResult(ResourceResult(ResourceResult::kInvalidMessage, "unexpected provide", 0));
}

}  // namespace ZUVI
