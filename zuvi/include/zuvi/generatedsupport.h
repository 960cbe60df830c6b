// What the code generated from remote interface definitions builds on: the
// interfaces it implements or calls, and small helpers that keep the
// generated functions short.
//
// Generated code includes this header only; applications use the generated
// headers and need not include it themselves.
#ifndef ZUVI_GENERATEDSUPPORT_H_
#define ZUVI_GENERATEDSUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "zuvi/baseskeletonobject.h"
#include "zuvi/basicany.h"
#include "zuvi/completionhandler.h"
#include "zuvi/exception.h"
#include "zuvi/export.h"
#include "zuvi/methodinfo.h"
#include "zuvi/object.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"
#include "zuvi/record.h"
#include "zuvi/remoteobject.h"
#include "zuvi/remoterequest.h"
#include "zuvi/skeletonobject.h"

namespace ZUVI {

// The text of a wide or narrow argument; a null pointer counts as empty.
inline std::wstring wideText(const wchar_t* text) {
  return text ? std::wstring(text) : std::wstring();
}
inline std::string narrowText(const char* text) { return text ? std::string(text) : std::string(); }

// The id of a stub's remote object; 0 for none.
ZUVI_EXPORT const int& remoteObjectId(IRemoteObject* remote);

// Ends a skeleton's invoke for a method id that is not in its table: throws
// a std::runtime_error "method does not exist", which the dispatcher
// answers with the error code -1.
[[noreturn]] ZUVI_EXPORT void unknownMethod(const int& methodId);

// Skeletons hand text arguments to the implementation as zero-terminated
// pointers, so a text holding a NUL character would arrive cut short and
// name another text (another key, another database). Called for each such
// argument before the method runs: throws InvalidUseException "argument
// <argument> of <method> holds a NUL character" (not logged here; the
// dispatcher answers the call with it as an error reply).
ZUVI_EXPORT void requireNoNul(const std::wstring& text, const char* argument, const char* method);
ZUVI_EXPORT void requireNoNul(const std::string& text, const char* argument, const char* method);

// `remote`, or InvalidUseException "stub has no remote object" (logged) for
// a stub that was made without one.
ZUVI_EXPORT IRemoteObject* requireRemote(IRemoteObject* remote);

// Reads an object reference written with insertObject: the object id at
// `index` (extractInt). 0 gives null; otherwise the core of the extractor's
// packet makes a remote object for that id on the packet's connection (null
// when the packet has no core or connection). The result starts without
// references.
ZUVI_EXPORT IRemoteObject* readObjectReference(IPacketExtractor& extractor, const int& index);

// A vector of records as a record sequence: the count, then one nextRecord
// per element in order.
template <class Record>
void insertRecordSequence(IPacketInserter& inserter, const int& index,
                          const std::vector<Record>& records) {
  inserter.beginRecordSequence(index, static_cast<std::uint64_t>(records.size()));
  for (const Record& record : records) inserter.nextRecord(record);
}

// Reads a record sequence into `records`, replacing what it held. The vector
// grows one element per record read, so a count that the packet cannot
// back fails at the first missing record instead of allocating it all.
template <class Record>
void extractRecordSequence(IPacketExtractor& extractor, const int& index,
                           std::vector<Record>& records) {
  std::uint64_t count = 0;
  extractor.beginRecordSequence(index, count);
  records.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    records.emplace_back();
    extractor.nextRecord(records.back());
  }
}

}  // namespace ZUVI

#endif  // ZUVI_GENERATEDSUPPORT_H_
