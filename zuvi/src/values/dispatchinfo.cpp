// The packet header records. Storing and loading are one walk over the
// fields, run with a writer or a reader that maps each field to the
// inserter's or the extractor's operation of the same kind.
#include "zuvi/dispatchinfo.h"

#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"

namespace {

using ZUVI::FieldNames;

// The writing direction of a walk.
class Writer {
 public:
  // Each overload matches one field type and forwards it to the inserter's insert call of that
  // type, passing the field's position as its index; it takes const references, so the const
  // fields of a store call resolve here.
  explicit Writer(ZUVI::IPacketInserter& inserter) : inserter_(inserter) {}
  void push(FieldNames names) { inserter_.pushFieldNames(names); }
  void pop() { inserter_.popFieldNames(); }
  void field(int index, const int& value) { inserter_.insertInt(index, value); }
  void field(int index, const std::uint8_t& value) { inserter_.insertByte(index, value); }
  void field(int index, const std::wstring& value) { inserter_.insertWString(index, value); }
  void field(int index, const std::string& value) { inserter_.insertString(index, value); }
  void field(int index, const ZUVI::IRecord& value) { inserter_.insertRecord(index, value); }

 private:
  ZUVI::IPacketInserter& inserter_;
};

// The reading direction of a walk.
class Reader {
 public:
  // Mirrors Writer with non-const references, so the extractor can assign into the record's fields
  // during load; the two classes must keep the same set of field types, or one direction stops
  // compiling.
  explicit Reader(ZUVI::IPacketExtractor& extractor) : extractor_(extractor) {}
  void push(FieldNames names) { extractor_.pushFieldNames(names); }
  void pop() { extractor_.popFieldNames(); }
  void field(int index, int& value) { extractor_.extractInt(index, value); }
  void field(int index, std::uint8_t& value) { extractor_.extractByte(index, value); }
  void field(int index, std::wstring& value) { extractor_.extractWString(index, value); }
  void field(int index, std::string& value) { extractor_.extractString(index, value); }
  void field(int index, ZUVI::IRecord& value) { extractor_.extractRecord(index, value); }

 private:
  ZUVI::IPacketExtractor& extractor_;
};

// Walks `names` and the given fields, in order, between push and pop.
template <class Direction, class... Fields>
void walk(Direction&& direction, FieldNames names, Fields&... fields) {
  // The names are pushed before any field and popped after the last, so every field index is read
  // against this record's own name list.
  direction.push(names);
  // The comma fold runs left to right, so the fields get indices 0, 1, 2 in argument order; for
  // DispatchInfoInvoke that is objectId 0, methodId 1, completionHandlerId 2, the same positions
  // its names have in kInvokeNames.
  int index = 0;
  (direction.field(index++, fields), ...);
  direction.pop();
}

// Each list holds one name per field, in the order the macro below passes the fields, and then a
// closing "" entry; reordering a list without its field list shifts every index after the change.
const char* const kErrorNames[] = {"completionHandlerId", "errorCode", "errorMsg", ""};
const char* const kResultNames[] = {"completionHandlerId", ""};
const char* const kNotifyNames[] = {"objectId", "methodId", ""};
const char* const kInvokeNames[] = {"objectId", "methodId", "completionHandlerId", ""};
const char* const kNotifySNames[] = {"objectId", "methodName", ""};
const char* const kInvokeSNames[] = {"objectId", "methodName", "completionHandlerId", ""};
// Positions 0 to 6 are the indices walkHeader uses: 1 error, 2 result, 3 notify, 4 invoke, 5
// notifyS and 6 invokeS.
const char* const kDispatchNames[] = {"type",   "error",   "result",  "notify",
                                      "invoke", "notifyS", "invokeS", ""};

}  // namespace

// Defines load, store and fieldNames of a record whose fields are walked in
// the given order.
#define ZUVI_DEFINE_HEADER_RECORD(Record, names, ...)         \
  void Record::load(ZUVI::IPacketExtractor& extractor) {      \
    walk(Reader(extractor), names, __VA_ARGS__);              \
  }                                                           \
  void Record::store(ZUVI::IPacketInserter& inserter) const { \
    walk(Writer(inserter), names, __VA_ARGS__);               \
  }                                                           \
  ZUVI::FieldNames Record::fieldNames() const { return names; }

namespace internals {

// Through the macro, load and store walk the same field list, so a field added to one direction is
// added to the other as well.
ZUVI_DEFINE_HEADER_RECORD(DispatchInfoError, kErrorNames, completionHandlerId, errorCode, errorMsg)
ZUVI_DEFINE_HEADER_RECORD(DispatchInfoResult, kResultNames, completionHandlerId)
ZUVI_DEFINE_HEADER_RECORD(DispatchInfoNotify, kNotifyNames, objectId, methodId)
ZUVI_DEFINE_HEADER_RECORD(DispatchInfoInvoke, kInvokeNames, objectId, methodId, completionHandlerId)
ZUVI_DEFINE_HEADER_RECORD(DispatchInfoNotifyS, kNotifySNames, objectId, methodName)
ZUVI_DEFINE_HEADER_RECORD(DispatchInfoInvokeS, kInvokeSNames, objectId, methodName,
                          completionHandlerId)
ZUVI_DEFINE_HEADER_RECORD(DispatchInfo, kDispatchNames, type, error, result, notify, invoke,
                          notifyS, invokeS)

}  // namespace internals

namespace ZUVI {

// These two reuse the name lists of the internals NotifyS and InvokeS records, so both pairs carry
// the same field names and indices.
ZUVI_DEFINE_HEADER_RECORD(DispatchInfoNotifySA, kNotifySNames, objectId, methodName)
ZUVI_DEFINE_HEADER_RECORD(DispatchInfoInvokeSA, kInvokeSNames, objectId, methodName,
                          completionHandlerId)

namespace {

// The type field, then the sub-record the type selects, if any.
template <class Direction, class Header>
void walkHeader(Direction&& direction, Header& header) {
  // Unlike DispatchInfo's walk, which passes all seven fields, this one passes the type and then
  // at most one sub-record, at the same index as in kDispatchNames.
  direction.push(kDispatchNames);
  // The type must be handled first: on load it is read here, and the switch below then picks the
  // sub-record to read based on the value just read.
  direction.field(0, header.type);
  switch (header.type) {
    case DispatchType::Error: direction.field(1, header.error); break;
    case DispatchType::Result: direction.field(2, header.result); break;
    // Each Bypass type shares the sub-record and index of its plain counterpart, so Notify and
    // BypassNotify both use index 3 and header.notify.
    case DispatchType::Notify:
    case DispatchType::BypassNotify: direction.field(3, header.notify); break;
    case DispatchType::Invoke:
    case DispatchType::BypassInvoke: direction.field(4, header.invoke); break;
    case DispatchType::NotifyByName:
    case DispatchType::BypassNotifyByName: direction.field(5, header.notifySA); break;
    case DispatchType::InvokeByName:
    case DispatchType::BypassInvokeByName: direction.field(6, header.invokeSA); break;
    // Any other type carries the type field alone.
    default: break;
  }
  direction.pop();
}

}  // namespace

// Load and store share walkHeader, so the two directions cannot choose different sub-records for
// the same type.
void DispatchInfoHack::load(IPacketExtractor& extractor) { walkHeader(Reader(extractor), *this); }

// Here *this is const, so Header is deduced as const DispatchInfoHack and the fields resolve to
// Writer's const overloads.
void DispatchInfoHack::store(IPacketInserter& inserter) const {
  walkHeader(Writer(inserter), *this);
}

// A single name at index 0, under which the whole header is written as one record.
const char* const packetFieldNames[] = {"Dispatch", ""};

// The header is written as record 0 inside its own name scope; push and pop stay paired so that
// names pushed earlier are in effect again afterward.
void writeDispatchHeader(IPacketInserter& inserter, const DispatchInfoHack& header) {
  inserter.pushFieldNames(packetFieldNames);
  inserter.insertRecord(0, header);
  inserter.popFieldNames();
}

// This mirrors writeDispatchHeader step for step and must use the same name list and index, or the
// record will not be found.
void readDispatchHeader(IPacketExtractor& extractor, DispatchInfoHack& header) {
  extractor.pushFieldNames(packetFieldNames);
  extractor.extractRecord(0, header);
  extractor.popFieldNames();
}

}  // namespace ZUVI
