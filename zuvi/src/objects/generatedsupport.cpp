// Helpers of the generated stubs and skeletons (see generatedsupport.h).
#include "zuvi/generatedsupport.h"

#include <string>

#include "objects/unknownmethoderror.h"
#include "zuvi/core.h"
#include "zuvi/packet.h"

namespace ZUVI {

// A null remote gives 0, the id that readObjectReference reads as no object; the static gives the
// returned reference a target that outlives the call.
const int& remoteObjectId(IRemoteObject* remote) {
  static const int kNoObject = 0;
  return remote != nullptr ? remote->getId() : kNoObject;
}

void unknownMethod(const int&) { throw UnknownMethodError(); }

namespace {

template <class Text>
void refuseNul(const Text& text, const char* argument, const char* method) {
  // Text::value_type() is the zero character of the string's own type, so one template serves both
  // narrow and wide text; a NUL at any position, including the last one counted in the size,
  // throws.
  if (text.find(typename Text::value_type()) == Text::npos) return;
  throw InvalidUseException(
      (std::string("argument ") + argument + " of " + method + " holds a NUL character").c_str(),
      false);
}

}  // namespace

void requireNoNul(const std::wstring& text, const char* argument, const char* method) {
  refuseNul(text, argument, method);
}

void requireNoNul(const std::string& text, const char* argument, const char* method) {
  refuseNul(text, argument, method);
}

IRemoteObject* requireRemote(IRemoteObject* remote) {
  if (remote == nullptr) throw InvalidUseException("stub has no remote object", true);
  return remote;
}

// Reads the object id stored at index; 0 means no reference, and a missing packet, core or
// connection also gives null, so a proxy is made by the core only for the packet's own connection.
IRemoteObject* readObjectReference(IPacketExtractor& extractor, const int& index) {
  int objectId = 0;
  extractor.extractInt(index, objectId);
  if (objectId == 0) return nullptr;
  IPacket* packet = extractor.getPacket();
  if (packet == nullptr) return nullptr;
  // The packet holds its connection and core while it lives.
  ICore* core = packet->getCore();
  IConnection* connection = packet->getConnection();
  if (core == nullptr || connection == nullptr) return nullptr;
  return core->createRemoteObject(connection, objectId);
}

}  // namespace ZUVI
