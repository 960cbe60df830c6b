// ZUVI::PassiveConnectionHandshake: hands the arrived request or provide to
// the handshake thread, writes its answer and installs the connection.
#include "handshake/passiveconnectionhandshake.h"

#include <log4cxx/logger.h>

#include <exception>

#include "common/logtext.h"
#include "core/baseconnection.h"
#include "handshake/connectionhandshakethread.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.PassiveConnectionHandshake");
  return instance;
}

}  // namespace

PassiveConnectionHandshake::PassiveConnectionHandshake(net::IChannel* accepted,
                                                       ConnectionHandshakeThread* owner)
    : thread(owner), channel(accepted) {
  // If the thread is not running, watch ignores this handshake, and no deadline ever applies.
  if (thread) thread->watch(this);
}

PassiveConnectionHandshake::~PassiveConnectionHandshake() = default;

Common::SmartPtr<net::IChannel> PassiveConnectionHandshake::getChannel() {
  LOG4CXX_TRACE(logger(), "getChannel");
  // The lock is needed because the handshake thread reads the channel while the reactor may be
  // dropping it in closeChannel or onHandleResult.
  Common::ScopedLock guard(lock);
  return channel;
}

bool PassiveConnectionHandshake::isChannelClosed() {
  Common::ScopedLock guard(lock);
  return channelClosed;
}

void PassiveConnectionHandshake::closeChannel(const char* why, bool orderly) {
  if (thread) thread->unwatch(this);
  // unwatch runs before this check, so even a repeated call leaves the watch. After the first call
  // every later one returns here.
  if (channelClosed) return;
  channelClosed = true;
  // Clearing factory stops onSendResultComplete from building a connection and lets abandon treat
  // the handshake as unanswered. The channel is detached before close(), so getChannel already
  // returns null.
  factory.reset();
  Common::SmartPtr<net::IChannel> closing;
  closing.swap(channel);
  if (!closing) return;
  if (orderly) {
    LOG4CXX_DEBUG(logger(), "closing channel " << closing->getDescription() << ": " << why);
  } else {
    LOG4CXX_WARN(logger(), "closing channel " << closing->getDescription() << ": " << why);
  }
  closing->close();
}

void PassiveConnectionHandshake::expire() {
  Common::ScopedLock guard(lock);
  // settled covers an expire that was taken from the watch list just before park() or the
  // connection's unwatch. Example: 15000 ms without any message logs "no handshake message within
  // 15000 ms". A message that arrived but was never answered logs "handshake not completed within
  // 15000 ms".
  if (settled || channelClosed) return;
  const std::string why =
      std::string(messageReceived() ? "handshake not completed" : "no handshake message") +
      " within " + std::to_string(thread ? thread->getConnectTimeout() : 0) + " ms";
  closeChannel(why.c_str());
}

void PassiveConnectionHandshake::park() {
  Common::ScopedLock guard(lock);
  settled = true;
  if (thread) thread->unwatch(this);
}

void PassiveConnectionHandshake::abandon() {
  Common::ScopedLock guard(lock);
  // A set factory means an accepting answer is queued. The connection follows once it is written,
  // so the channel is left open.
  if (channelClosed || factory) return;
  closeChannel("the handshake will not be answered");
}

void PassiveConnectionHandshake::completeConnect(IConnectionFactory* maker, const char* chosen,
                                                 const char* carried) {
  LOG4CXX_TRACE(logger(), "completeConnect");
  Common::ScopedLock guard(lock);
  // An answer for a closed channel is dropped; the thread gets no sign of it.
  if (channelClosed) return;
  factory = maker;
  encoding = chosen != nullptr ? chosen : "";
  resource = carried != nullptr ? carried : "";
  sendResult(ResourceResult(ResourceResult::kAccepted, encoding, 0));
  answerQueued();
}

void PassiveConnectionHandshake::completeDisconnect(const ResourceResult& answer) {
  LOG4CXX_TRACE(logger(), "completeDisconnect");
  Common::ScopedLock guard(lock);
  if (channelClosed) return;
  // factory stays unset, so once this answer is written onSendResultComplete closes the channel.
  sendResult(answer);
  answerQueued();
}

void PassiveConnectionHandshake::answerQueued() {
  // The answer usually comes from the handshake thread: the reactor is
  // woken to write it now rather than at its next tick.
  if (channel) channel->refresh();
}

void PassiveConnectionHandshake::onSendResultComplete() {
  LOG4CXX_TRACE(logger(), "onSendResultComplete");
  if (!channel) return;
  if (!factory) {
    // A redirect or an error: the peer has its answer, and nothing follows.
    closeChannel("refusal answered", true);
    return;
  }
  // The factory is moved into a local, so a later completion of the send buffer cannot make a
  // second connection.
  Common::SmartPtr<IConnectionFactory> maker;
  maker.swap(factory);
  try {
    Common::SmartPtr<BaseConnection> connection =
        maker->createConnection(channel, true, encoding.c_str(), resource.c_str());
    // If the factory returns no connection, the handshake stays the handler and stays watched, so
    // expire closes the channel at its deadline.
    if (connection) {
      settled = true;
      if (thread) thread->unwatch(this);
      channel->setHandler(connection.get());
      // deliverPending runs after setHandler, so bytes that arrived early reach the connection,
      // which is now the channel's handler.
      deliverPending(connection.get(), encoding);
    }
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(logger(), "onSendResultComplete: connection not made: " << Common::logText(
                                e.what(), Common::kLogMessageLimit));
    closeChannel("no connection");
  } catch (...) {
    LOG4CXX_ERROR(logger(), "onSendResultComplete: connection not made: unknown exception caught");
    closeChannel("no connection");
  }
}

void PassiveConnectionHandshake::onHandleResult(const ResourceResult& result) {
  LOG4CXX_TRACE(logger(), "onHandleResult");
  LOG4CXX_WARN(logger(), "not handling result: " << result.code << " : '" << result.message << "'");
  // kSocketClosed means the channel is already gone, so its references are dropped without calling
  // close().
  if (result.code == ResourceResult::kSocketClosed) {
    // The channel has gone already; it is not closed again.
    if (thread) thread->unwatch(this);
    channelClosed = true;
    factory.reset();
    channel.reset();
    return;
  }
  // Whatever else ends up here is bad input from a peer that anyone may be:
  // the channel is closed rather than left to the peer.
  closeChannel("bad handshake message");
}

void PassiveConnectionHandshake::onHandleRequest(const std::string& asked,
                                                 const std::vector<std::string>& encodings) {
  LOG4CXX_TRACE(logger(), "onHandleRequest");
  // A false return means the job would never be handled, so the channel is closed rather than left
  // waiting for its deadline.
  if (!thread || !thread->queueRequest(this, asked, encodings)) {
    closeChannel("the handshake thread does not run");
  }
}

void PassiveConnectionHandshake::onHandleProvide(const std::string& service,
                                                 const std::vector<std::string>& encodings,
                                                 const std::vector<std::string>& redirects) {
  LOG4CXX_TRACE(logger(), "onHandleProvide");
  if (!thread || !thread->queueProvide(this, service, encodings, redirects)) {
    closeChannel("the handshake thread does not run");
  }
}

}  // namespace ZUVI
