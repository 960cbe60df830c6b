// ZUVI::DirectDispatch: runs one received call on its skeleton, or hands a
// reply to its waiting caller.
#include "dispatch/directdispatch.h"

#include <log4cxx/logger.h>

#include <exception>
#include <utility>

#include "common/logfailures.h"
#include "common/logtext.h"
#include "core/coreimpl.h"
#include "core/invocationcontext.h"
#include "core/packetfactory.h"
#include "core/argumentroom.h"
#include "objects/unknownmethoderror.h"
#include "values/localetext.h"
#include "zuvi/exception.h"
#include "zuvi/packet.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.DirectDispatch");
  return instance;
}

std::wstring toWide(const char* text) {
  std::wstring wide;
  if (narrowToWide(text, wide)) return wide;
  // Keep the bytes that are plain ASCII rather than lose the message.
  wide.clear();
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    wide += (static_cast<unsigned char>(*c) < 0x80) ? static_cast<wchar_t>(*c) : L'?';
  }
  return wide;
}

}  // namespace

// Both pointers are kept in smart pointers for the life of the dispatcher.
DirectDispatch::DirectDispatch(Core* owner, ObjectRegistry* objects)
    : core(owner), registry(objects) {}

DirectDispatch::~DirectDispatch() = default;

// If building the invocation context throws anything, the packet is dropped without a reply.
// Otherwise the context holds the packet, and every exception from dispatchPacket is logged here,
// so none escapes to the caller.
void DirectDispatch::dispatch(PacketPtr packet, IDispatchContext* context,
                              const DispatchInfoHack& header) {
  Common::SmartPtr<RemoteInvocationContext> invocation;
  try {
    // The packet is moved in, so from here on only the invocation context refers to it.
    invocation = new RemoteInvocationContext(core.get(), std::move(packet), context);
  } catch (...) {
    LOG4CXX_ERROR(logger(), "dispatch: out of memory, discarding packet");
    return;
  }
  // The failure handler receives the exception's text, or null when there is none.
  Common::logFailures([&] { dispatchPacket(header, invocation.get()); },
                      [&](const char* error) {
                        // Only the error replies themselves can fail here (a closed connection,
                        // an encoding failure); the caller then ends by its time-out.
                        if (error)
                          LOG4CXX_ERROR(logger(), "dispatch: " << error);
                        else
                          LOG4CXX_ERROR(logger(), "dispatch: unknown exception caught");
                      });
}

// Releases the packet first. It then maps the two bypass call types onto their plain types by
// subtracting BypassOffset, so that the second switch finds the completion handler id. For
// example, BypassInvoke minus BypassOffset gives Invoke. Only Invoke and InvokeByName get an error
// reply, carrying kRemoteFailureErrorCode and `why`. Every other type, including BypassNotify, is
// logged and dropped.
void DirectDispatch::refuse(PacketPtr packet, IDispatchContext* context,
                            const DispatchInfoHack& header, const std::string& why) {
  packet = nullptr;
  // Never sent as 0: every type without a completion handler id returns in the default branch.
  int requestId = 0;
  std::uint8_t type = header.type;
  switch (type) {
    case DispatchType::BypassInvoke:
    case DispatchType::BypassInvokeByName:
      type = static_cast<std::uint8_t>(type - DispatchType::BypassOffset);
      break;
    default: break;
  }
  switch (type) {
    case DispatchType::Invoke: requestId = header.invoke.completionHandlerId; break;
    case DispatchType::InvokeByName: requestId = header.invokeSA.completionHandlerId; break;
    default:
      LOG4CXX_WARN(logger(), "dropping a notification: " << why);
      return;
  }
  LOG4CXX_WARN(logger(), "refusing a call: " << why);
  // A reply that fails to send is only logged; refuse throws nothing.
  Common::logFailures(
      [&] { context->sendErrorPacket(requestId, kRemoteFailureErrorCode, toWide(why.c_str()).c_str()); },
      [&](const char* error) {
        LOG4CXX_ERROR(logger(), "refuse: " << (error != nullptr ? error : "unknown exception"));
      });
}

// Results and errors go to the waiting caller's completion handler. For calls and notifications,
// the object id is looked up in the registry. A call whose object or method is missing is answered
// with kNoSuchObjectErrorCode, while such a notification is only logged and dropped, because
// nobody waits for it. Exceptions from sendErrorPacket propagate to dispatch, which logs them.
void DirectDispatch::dispatchPacket(const DispatchInfoHack& header,
                                    RemoteInvocationContext* context) {
  IDispatchContext* replies = context->getDispatchContext();
  // Filled in by getActivatedSkeleton only when the object is found.
  ActivatedSkeleton target;
  switch (header.type) {
    case DispatchType::Error:
      dispatchError(header.error.completionHandlerId, header.error.errorCode, header.error.errorMsg,
                    context);
      return;
    case DispatchType::Result: dispatchResult(header.result.completionHandlerId, context); return;
    case DispatchType::Invoke:
      if (registry->getActivatedSkeleton(header.invoke.objectId, target)) {
        dispatchInvoke(target, header.invoke.methodId, header.invoke.completionHandlerId, context);
      } else {
        LOG4CXX_DEBUG(logger(), "unable to retrieve skeleton associated with objectId="
                                    << header.invoke.objectId
                                    << ", notifying other end with null-pointer exception");
        replies->sendErrorPacket(header.invoke.completionHandlerId, kNoSuchObjectErrorCode,
                                 L"object no longer exists");
      }
      return;
    case DispatchType::Notify:
      if (registry->getActivatedSkeleton(header.notify.objectId, target)) {
        dispatchNotify(target, header.notify.methodId, context);
      } else {
        LOG4CXX_DEBUG(logger(), "unable to retrieve skeleton associated with objectId="
                                    << header.notify.objectId << ", discarding packet");
      }
      return;
    case DispatchType::InvokeByName: {
      const DispatchInfoInvokeSA& call = header.invokeSA;
      if (!registry->getActivatedSkeleton(call.objectId, target)) {
        LOG4CXX_DEBUG(logger(), "unable to retrieve skeleton associated with objectId="
                                    << call.objectId
                                    << ", notifying other end with null-pointer exception");
        replies->sendErrorPacket(call.completionHandlerId, kNoSuchObjectErrorCode,
                                 L"object no longer exists");
        return;
      }
      // Any negative id is treated as an unknown name, including the -1 that a throwing lookup
      // produces.
      const int methodId = methodIdByName(target, call.methodName);
      if (methodId < 0) {
        LOG4CXX_DEBUG(logger(), "unable to retrieve methodId associated with '"
                                    << Common::logText(call.methodName)
                                    << "', notifying other end with null-pointer exception");
        // An unknown method name gets the same code as a missing object; only the message differs.
        replies->sendErrorPacket(call.completionHandlerId, kNoSuchObjectErrorCode,
                                 L"method does not exist");
        return;
      }
      dispatchInvoke(target, methodId, call.completionHandlerId, context);
      return;
    }
    case DispatchType::NotifyByName: {
      const DispatchInfoNotifySA& call = header.notifySA;
      if (!registry->getActivatedSkeleton(call.objectId, target)) {
        LOG4CXX_DEBUG(logger(), "unable to retrieve skeleton associated with objectId="
                                    << call.objectId << ", discarding packet");
        return;
      }
      const int methodId = methodIdByName(target, call.methodName);
      if (methodId < 0) {
        LOG4CXX_DEBUG(logger(), "unable to retrieve methodId associated with '"
                                    << Common::logText(call.methodName) << "', discarding packet");
        return;
      }
      dispatchNotify(target, methodId, context);
      return;
    }
    // No reply is possible here, because an unknown header type gives no completion handler id.
    default:
      LOG4CXX_ERROR(logger(), "discarding packet of unknown type '\\"
                                  << static_cast<unsigned>(header.type) << "'");
  }
}

// Any exception from getMethodId becomes -1, so a failed name lookup never escapes into
// dispatchPacket.
int DirectDispatch::methodIdByName(const ActivatedSkeleton& target, const std::string& methodName) {
  try {
    return target.skeleton->getMethodId(methodName.c_str());
  } catch (...) {
    return -1;
  }
}

// The response packet is created before the skeleton runs, so the skeleton writes its results
// straight into that packet's inserter. Each exception is turned into one error reply. RoomRefused
// and std::exception send kRemoteFailureErrorCode with their text. UnknownMethodError and
// RemoteNullPointerException send kNoSuchObjectErrorCode. Anything else sends
// kRemoteFailureErrorCode with "unknown exception". The specific handlers come before
// UserException and std::exception, so that if they derive from either, they still get their own
// reply.
void DirectDispatch::dispatchInvoke(const ActivatedSkeleton& target, const int& methodId,
                                    const int& completionHandlerId,
                                    RemoteInvocationContext* context) {
  LOG4CXX_TRACE(logger(), "Dispatch [INVOKE: objectId="
                              << target.objectId << ", methodId=" << methodId
                              << ", completionHandlerId=" << completionHandlerId << "]");
  IDispatchContext* replies = context->getDispatchContext();
  try {
    context->setResponsePacket(replies->createResponsePacket(completionHandlerId));
    {
      // The inner block ends the current context before the reply is sent, so send runs outside
      // it.
      CurrentContextScope current(context);
      target.skeleton->invoke(methodId, context->getIncomingPacket()->getPacketExtractor(),
                              context->getResponsePacket()->getPacketInserter());
    }
    // The response packet is taken out of the context and sent. If send throws, the handlers below
    // try an error reply instead, and if that also throws, the exception reaches dispatch.
    replies->send(context->takeResponsePacket());
  } catch (const RoomRefused& e) {
    // Its arguments found no room in the process's memory budget.
    LOG4CXX_WARN(logger(), "refusing a call to " << target.toString() << ", methodId=" << methodId
                                                 << ": " << e.what());
    replies->sendErrorPacket(completionHandlerId, kRemoteFailureErrorCode,
                             toWide(e.what()).c_str());
  } catch (const UnknownMethodError&) {
    LOG4CXX_DEBUG(logger(), "unable to find methodId=" << methodId << " in " << target.toString()
                                                       << ", notifying other end with "
                                                          "null-pointer exception");
    replies->sendErrorPacket(completionHandlerId, kNoSuchObjectErrorCode, L"method does not exist");
  } catch (const RemoteNullPointerException& e) {
    // A served object that no longer answers this caller (or whose target is
    // gone) replies as the library does for an unknown object.
    replies->sendErrorPacket(completionHandlerId, kNoSuchObjectErrorCode, e.whatW());
  } catch (const UserException& e) {
    // Codes below 1 mean other things on the wire (0 none at all).
    const int code = e.getErrorCode() >= 1 ? e.getErrorCode() : kRemoteFailureErrorCode;
    // For example, an error code of 7 is sent as 7, while 0 or -3 is sent as
    // kRemoteFailureErrorCode.
    replies->sendErrorPacket(completionHandlerId, code, e.whatW());
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(logger(), "dispatchInvoke: while dispatching to "
                                << target.toString() << ", methodId=" << methodId << ":"
                                << Common::logText(e.what(), Common::kLogMessageLimit));
    replies->sendErrorPacket(completionHandlerId, kRemoteFailureErrorCode,
                             toWide(e.what()).c_str());
  } catch (...) {
    LOG4CXX_ERROR(logger(), "dispatchInvoke: unknown exception caught while dispatching to "
                                << target.toString() << ", methodId=" << methodId);
    replies->sendErrorPacket(completionHandlerId, kRemoteFailureErrorCode, L"unknown exception");
  }
}

// A notification has no response packet and no reply. Every exception is only logged: RoomRefused
// as a warning, everything else as an error.
void DirectDispatch::dispatchNotify(const ActivatedSkeleton& target, const int& methodId,
                                    RemoteInvocationContext* context) {
  LOG4CXX_TRACE(logger(), "Dispatch [NOTIFY: objectId=" << target.objectId
                                                        << ", methodId=" << methodId << "]");
  try {
    CurrentContextScope current(context);
    target.skeleton->notify(methodId, context->getIncomingPacket()->getPacketExtractor());
  } catch (const RoomRefused& e) {
    LOG4CXX_WARN(logger(), "dropping a notification to " << target.toString() << ", methodId="
                                                         << methodId << ": " << e.what());
  } catch (const UserException& e) {
    LOG4CXX_ERROR(logger(), "dispatchNotify: while dispatching to "
                                << target.toString() << ", methodId=" << methodId << ":"
                                << e.getErrorCode() << ": "
                                << Common::logText(e.what(), Common::kLogMessageLimit));
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(logger(), "dispatchNotify: while dispatching to "
                                << target.toString() << ", methodId=" << methodId << ":"
                                << Common::logText(e.what(), Common::kLogMessageLimit));
  } catch (...) {
    LOG4CXX_ERROR(logger(), "dispatchNotify: unknown exception caught while dispatching to "
                                << target.toString() << ", methodId=" << methodId);
  }
}

// Looks up the caller's completion handler by id and passes it the whole context, from whose
// incoming packet the result is read. An unknown id drops the packet, and exceptions from the
// handler are logged rather than propagated.
void DirectDispatch::dispatchResult(const int& completionHandlerId,
                                    RemoteInvocationContext* context) {
  LOG4CXX_TRACE(logger(), "Dispatch [RESULT: completionHandlerId=" << completionHandlerId << "]");
  Common::logFailures(
      [&] {
        Common::SmartPtr<IInternalCompletionHandler> handler =
            context->getDispatchContext()->retrieveCompletionHandler(completionHandlerId);
        if (handler) {
          handler->onResult(context);
        } else {
          LOG4CXX_DEBUG(logger(),
                        "unable to retrieve completion handler associated with "
                        "completionHandlerId="
                            << completionHandlerId << ", discarding packet");
        }
      },
      [&](const char* error) {
        if (error)
          LOG4CXX_ERROR(logger(), "dispatchResult: " << error);
        else
          LOG4CXX_ERROR(logger(),
                        "unkonwn exception caught while dispatching [RESULT: "
                        "completionHandlerId="
                            << completionHandlerId << "]");
      });
}

// Works like dispatchResult, but hands the handler the error code and message taken from the
// header instead of the context.
void DirectDispatch::dispatchError(const int& completionHandlerId, const int& errorCode,
                                   const std::wstring& message, RemoteInvocationContext* context) {
  LOG4CXX_TRACE(logger(), "Dispatch [ERROR: completionHandlerId="
                              << completionHandlerId << ", code=" << errorCode
                              << ", message=" << logText(message) << "]");
  Common::logFailures(
      [&] {
        Common::SmartPtr<IInternalCompletionHandler> handler =
            context->getDispatchContext()->retrieveCompletionHandler(completionHandlerId);
        if (handler) {
          handler->onError(errorCode, message.c_str());
        } else {
          LOG4CXX_DEBUG(logger(),
                        "unable to retrieve completion handler associated with "
                        "completionHandlerId="
                            << completionHandlerId << ", discarding packet");
        }
      },
      [&](const char* error) {
        if (error)
          LOG4CXX_ERROR(logger(), "dispatchError: " << error);
        else
          LOG4CXX_ERROR(logger(),
                        "unkonwn exception caught while dispatching [ERROR: "
                        "completionHandlerId="
                            << completionHandlerId << ", code=" << errorCode
                            << ", message=" << logText(message) << "]");
      });
}

}  // namespace ZUVI
