// ZUVI::ResolveResultImpl and ZUVI::DefaultResourceResolver: the answers to
// incoming handshake requests.
#include "connection/resolveresultimpl.h"

#include <log4cxx/logger.h>

#include <exception>

#include "connection/connectionstore.h"
#include "connection/defaultresourceresolver.h"
#include "zuvi/childprocess.h"
#include "zuvi/exception.h"

namespace ZUVI {

namespace {

// Built once on first use and shared by every method here; it logs under the connection store's
// logger name.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.ConnectionStore");
  return instance;
}

// Used both as the failed result's message and as the text of the exception that accept throws.
const char* kNoEncoding = "none of the encodings are allowed/available";

// Quotes each name and joins them with commas for the trace log: {"a", "b"} gives "'a', 'b'", and
// an empty list gives an empty string.
std::string listed(const std::vector<std::string>& encodings) {
  std::string text;
  for (const std::string& name : encodings) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

}  // namespace

ResolveResultImpl::ResolveResultImpl(ConnectionStore* owner) : store(owner) {}

ResolveResultImpl::~ResolveResultImpl() = default;

void ResolveResultImpl::accept(net::IChannel*, const std::vector<std::string>& encodings) {
  LOG4CXX_TRACE(logger(),
                "accept('" << (encodings.empty() ? std::string() : encodings.front()) << "')");
  // The factory is set before the encodings are searched, so it stays set even when no encoding
  // matches and the method throws.
  factory = new ConnectionStore::StandardConnectionFactory(store.get());
  // The first encoding, in the caller's order, that the store has a protocol for wins; the result
  // carries the protocol's own name rather than the requested one.
  for (const std::string& name : encodings) {
    Common::SmartPtr<IPacketProtocol> protocol = store->getPacketProtocol(name.c_str());
    if (protocol) {
      result = ResourceResult(ResourceResult::kAccepted, protocol->getName());
      return;
    }
  }
  // The failure is recorded before throwing, so getResult shows it even when the caller catches
  // the exception.
  result = ResourceResult(ResourceResult::kNoCommonEncoding, kNoEncoding);
  throw InvalidUseException(kNoEncoding, true);
}

void ResolveResultImpl::acceptSpawned(net::IChannel*, const std::vector<std::string>& encodings,
                                      ISpawnedProcess* process) {
  LOG4CXX_TRACE(logger(), "acceptSpawned(" << listed(encodings) << ")");
  // On a null process the method throws before touching the result or the factory, so both keep
  // their earlier values.
  if (process == nullptr) {
    throw InvalidUseException(
        "IResolveResult::acceptSpawned: argument 'process' should not be null", true);
  }
  result = ResourceResult(ResourceResult::kParked, process->getCookie());
}

void ResolveResultImpl::acceptRedirect(net::IChannel* channel,
                                       const std::vector<std::string>& encodings,
                                       const char* targetURI, const char* option) {
  LOG4CXX_TRACE(logger(), "acceptRedirect(" << listed(encodings) << ", '"
                                            << (targetURI != nullptr ? targetURI : "") << "')");
  // Every std::exception is caught, including the null-target check below, and becomes a
  // kResolveFailed result carrying the exception's text; nothing propagates to the caller.
  try {
    if (targetURI == nullptr) {
      throw InvalidUseException(
          "IResolveResult::acceptRedirect: argument 'targetURI' should not be null", true);
    }
    const std::string encoding =
        store->createRedirectConnection(channel, encodings, targetURI, option, factory);
    result = ResourceResult(ResourceResult::kAccepted, encoding);
  } catch (const std::exception& e) {
    result = ResourceResult(ResourceResult::kResolveFailed, e.what());
  }
}

void ResolveResultImpl::reject(net::IChannel*, int nativeCode, const char* message) {
  const std::string text = message != nullptr ? message : "";
  LOG4CXX_TRACE(logger(), "reject( " << nativeCode << ", '" << text << "')");
  // Cleared so that getFactory returns null for a rejected channel.
  factory = nullptr;
  result = ResourceResult(ResourceResult::kRejected, text, nativeCode);
}

void ResolveResultImpl::rejectRedirect(net::IChannel*, const char* uri) {
  const std::string text = uri != nullptr ? uri : "";
  LOG4CXX_TRACE(logger(), "rejectRedirect( '" << text << "')");
  factory = nullptr;
  result = ResourceResult(ResourceResult::kRedirect, text);
}

void ResolveResultImpl::failUnlessDecided(const std::string& message) {
  // Only a kAccepted result is replaced; rejected, redirect, parked and already-failed results
  // stand.
  if (result.code == ResourceResult::kAccepted) {
    result = ResourceResult(ResourceResult::kResolveFailed, message);
  }
}

DefaultResourceResolver::~DefaultResourceResolver() = default;

void DefaultResourceResolver::resolve(ICore*, net::IChannel* channel, const char* resource,
                                      const std::vector<std::string>& encodings,
                                      IResolveResult* result) {
  // A null or empty resource is accepted, which can still throw when no encoding matches. Any
  // other resource is rejected with native code 404: "/x" gives "resource '/x' not found or
  // accessible".
  if (resource == nullptr || *resource == '\0') {
    result->accept(channel, encodings);
    return;
  }
  result->reject(channel, 404,
                 ("resource '" + std::string(resource) + "' not found or accessible").c_str());
}

}  // namespace ZUVI
