// ZUVI::IPacketInserter: typed writing of the values of one packet, field by
// field, by index into the current field-name table (see record.h for the
// calling convention of records and calls).
//
// The two packet encodings implement it. As a rule an inserter belongs to
// one packet, which owns it; users reach it through the packet and never
// delete it. An encoding may also make one for storing a record outside any
// packet; getPacket of that inserter returns null. Used by one thread at a
// time.
#ifndef ZUVI_PACKETINSERTER_H_
#define ZUVI_PACKETINSERTER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "zuvi/basicany.h"
#include "zuvi/export.h"
#include "zuvi/record.h"

namespace ZUVI {

class IObject;
class IPacket;

class ZUVI_EXPORT IPacketInserter {
 public:
  // The packet that owns this inserter; null for a stand-alone one.
  virtual IPacket* getPacket() = 0;

  // Makes `fieldNames` the current table; pushes and pops nest strictly.
  virtual void pushFieldNames(FieldNames fieldNames) = 0;
  // Makes the table current again that was current before the matching push.
  virtual void popFieldNames() = 0;

  virtual void insertWString(const int& index, const std::wstring& value) = 0;
  virtual void insertString(const int& index, const std::string& value) = 0;
  virtual void insertBool(const int& index, const bool& value) = 0;
  virtual void insertByte(const int& index, const std::uint8_t& value) = 0;
  virtual void insertShort(const int& index, const std::int16_t& value) = 0;
  virtual void insertInt(const int& index, const std::int32_t& value) = 0;
  virtual void insertLong(const int& index, const std::int64_t& value) = 0;
  virtual void insertFloat(const int& index, const float& value) = 0;
  virtual void insertDouble(const int& index, const double& value) = 0;
  virtual void insertRecord(const int& index, const IRecord& value) = 0;
  virtual void insertAny(const int& index, const AnyW& value) = 0;
  virtual void insertAny(const int& index, const AnyA& value) = 0;

  // Writes a served object as its object id with insertInt at `index`: 0 for
  // null, else getId(). Throws InvalidUseException "(skeleton) object has not
  // been activated prior to inserting into the packet" (logged) for an
  // object whose id is 0; nothing is written then. Same for every encoding.
  virtual void insertObject(const int& index, IObject* object);

  virtual void insertWStringVector(const int& index, const std::vector<std::wstring>& value) = 0;
  virtual void insertStringVector(const int& index, const std::vector<std::string>& value) = 0;
  virtual void insertBoolVector(const int& index, const std::vector<bool>& value) = 0;
  virtual void insertByteVector(const int& index, const std::vector<std::uint8_t>& value) = 0;
  virtual void insertShortVector(const int& index, const std::vector<std::int16_t>& value) = 0;
  virtual void insertIntVector(const int& index, const std::vector<std::int32_t>& value) = 0;
  virtual void insertLongVector(const int& index, const std::vector<std::int64_t>& value) = 0;
  virtual void insertFloatVector(const int& index, const std::vector<float>& value) = 0;
  virtual void insertDoubleVector(const int& index, const std::vector<double>& value) = 0;
  virtual void insertAnyWVector(const int& index, const std::vector<AnyW>& value) = 0;
  virtual void insertAnyAVector(const int& index, const std::vector<AnyA>& value) = 0;

  // A sequence of records: the count, then exactly `count` nextRecord calls.
  virtual void beginRecordSequence(const int& index, const std::uint64_t& count) = 0;
  virtual void nextRecord(const IRecord& record) = 0;

  virtual ~IPacketInserter();
};

}  // namespace ZUVI

#endif  // ZUVI_PACKETINSERTER_H_
