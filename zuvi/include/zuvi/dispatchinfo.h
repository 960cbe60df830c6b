// The header record at the start of every packet: what the packet is
// (invoke, notify, result, error; by method id or by method name; normal or
// bypass) and whom it concerns.
//
// internals::DispatchInfo is the full record with one member per header
// form; it is never written as a whole. What travels is
// ZUVI::DispatchInfoHack: the type byte (field 0) followed only by the
// sub-record that the type selects (DispatchType below); any other type is
// followed by nothing. The by-name forms travel as notifySA / invokeSA,
// which carry the method name as a narrow string under the field names of
// the wide-string records notifyS / invokeS.
//
// In a packet the header is field 0 ("Dispatch") of the top-level table
// (writeDispatchHeader / readDispatchHeader); arguments and return values
// follow it. Integers are signed 32-bit; a new record holds 0, empty strings
// and the type 0.
#ifndef ZUVI_DISPATCHINFO_H_
#define ZUVI_DISPATCHINFO_H_

#include <cstdint>
#include <string>

#include "zuvi/export.h"
#include "zuvi/record.h"

namespace ZUVI {

// Header type codes. Bypass forms are the base form plus BypassOffset and
// ask the receiver to run the call on the "Priority" pool; results and
// errors have none.
namespace DispatchType {
inline constexpr std::uint8_t Error = 0x45;         // 'E'
inline constexpr std::uint8_t Result = 0x52;        // 'R'
inline constexpr std::uint8_t Notify = 0x4E;        // 'N', by method id
inline constexpr std::uint8_t Invoke = 0x49;        // 'I', by method id
inline constexpr std::uint8_t NotifyByName = 0xA1;  // by method name
inline constexpr std::uint8_t InvokeByName = 0x9C;  // by method name
inline constexpr std::uint8_t BypassOffset = 0x20;
inline constexpr std::uint8_t BypassNotify = Notify + BypassOffset;              // 'n'
inline constexpr std::uint8_t BypassInvoke = Invoke + BypassOffset;              // 'i'
inline constexpr std::uint8_t BypassNotifyByName = NotifyByName + BypassOffset;  // 0xC1
inline constexpr std::uint8_t BypassInvokeByName = InvokeByName + BypassOffset;  // 0xBC
}  // namespace DispatchType

}  // namespace ZUVI

namespace internals {

// {"completionHandlerId", "errorCode", "errorMsg"}
struct ZUVI_EXPORT DispatchInfoError : ZUVI::IRecord {
  int completionHandlerId = 0;
  int errorCode = 0;
  std::wstring errorMsg;

  void load(ZUVI::IPacketExtractor& extractor) override;
  void store(ZUVI::IPacketInserter& inserter) const override;
  ZUVI::FieldNames fieldNames() const override;
};

// {"completionHandlerId"}
struct ZUVI_EXPORT DispatchInfoResult : ZUVI::IRecord {
  int completionHandlerId = 0;

  void load(ZUVI::IPacketExtractor& extractor) override;
  void store(ZUVI::IPacketInserter& inserter) const override;
  ZUVI::FieldNames fieldNames() const override;
};

// {"objectId", "methodId"}
struct ZUVI_EXPORT DispatchInfoNotify : ZUVI::IRecord {
  int objectId = 0;
  int methodId = 0;

  void load(ZUVI::IPacketExtractor& extractor) override;
  void store(ZUVI::IPacketInserter& inserter) const override;
  ZUVI::FieldNames fieldNames() const override;
};

// {"objectId", "methodId", "completionHandlerId"}
struct ZUVI_EXPORT DispatchInfoInvoke : ZUVI::IRecord {
  int objectId = 0;
  int methodId = 0;
  int completionHandlerId = 0;

  void load(ZUVI::IPacketExtractor& extractor) override;
  void store(ZUVI::IPacketInserter& inserter) const override;
  ZUVI::FieldNames fieldNames() const override;
};

// {"objectId", "methodName"}, the name as a wide string.
struct ZUVI_EXPORT DispatchInfoNotifyS : ZUVI::IRecord {
  int objectId = 0;
  std::wstring methodName;

  void load(ZUVI::IPacketExtractor& extractor) override;
  void store(ZUVI::IPacketInserter& inserter) const override;
  ZUVI::FieldNames fieldNames() const override;
};

// {"objectId", "methodName", "completionHandlerId"}, the name as a wide
// string.
struct ZUVI_EXPORT DispatchInfoInvokeS : ZUVI::IRecord {
  int objectId = 0;
  std::wstring methodName;
  int completionHandlerId = 0;

  void load(ZUVI::IPacketExtractor& extractor) override;
  void store(ZUVI::IPacketInserter& inserter) const override;
  ZUVI::FieldNames fieldNames() const override;
};

// The full header record: {"type", "error", "result", "notify", "invoke",
// "notifyS", "invokeS"}; store and load walk all seven fields.
struct ZUVI_EXPORT DispatchInfo : ZUVI::IRecord {
  std::uint8_t type = 0;
  DispatchInfoError error;
  DispatchInfoResult result;
  DispatchInfoNotify notify;
  DispatchInfoInvoke invoke;
  DispatchInfoNotifyS notifyS;
  DispatchInfoInvokeS invokeS;

  void load(ZUVI::IPacketExtractor& extractor) override;
  void store(ZUVI::IPacketInserter& inserter) const override;
  ZUVI::FieldNames fieldNames() const override;
};

}  // namespace internals

namespace ZUVI {

// {"objectId", "methodName"} with the name as a narrow string.
struct ZUVI_EXPORT DispatchInfoNotifySA : IRecord {
  int objectId = 0;
  std::string methodName;

  void load(IPacketExtractor& extractor) override;
  void store(IPacketInserter& inserter) const override;
  FieldNames fieldNames() const override;
};

// {"objectId", "methodName", "completionHandlerId"} with the name as a
// narrow string.
struct ZUVI_EXPORT DispatchInfoInvokeSA : IRecord {
  int objectId = 0;
  std::string methodName;
  int completionHandlerId = 0;

  void load(IPacketExtractor& extractor) override;
  void store(IPacketInserter& inserter) const override;
  FieldNames fieldNames() const override;
};

// The header as it travels: the type and the one sub-record it selects.
// Copyable by value (strings deep-copied).
struct ZUVI_EXPORT DispatchInfoHack : internals::DispatchInfo {
  DispatchInfoNotifySA notifySA;
  DispatchInfoInvokeSA invokeSA;

  // Writes or reads "type" and then, by type: 'E' error (1), 'R' result
  // (2), 'N'/'n' notify (3), 'I'/'i' invoke (4), 0xA1/0xC1 notifySA (5),
  // 0x9C/0xBC invokeSA (6); any other type nothing more. Loading leaves the
  // members that are not read as they were.
  void load(IPacketExtractor& extractor) override;
  void store(IPacketInserter& inserter) const override;
};

// The packet's top-level table: {"Dispatch"}; the header is its field 0.
ZUVI_EXPORT extern const char* const packetFieldNames[];

// Writes `header` as field 0 of the top-level table (push, insertRecord at
// 0, pop); readDispatchHeader reads it back the same way.
ZUVI_EXPORT void writeDispatchHeader(IPacketInserter& inserter, const DispatchInfoHack& header);
ZUVI_EXPORT void readDispatchHeader(IPacketExtractor& extractor, DispatchInfoHack& header);

}  // namespace ZUVI

#endif  // ZUVI_DISPATCHINFO_H_
