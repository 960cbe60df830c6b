// ZUVI::IPacketExtractor: typed reading of the values of one packet, the
// counterpart of IPacketInserter, field by field, by index into the current
// field-name table (see record.h for the calling convention).
//
// Each extract operation replaces the previous contents of its target; an
// extracted BasicAny takes the kind the packet carries. A value the packet
// does not hold fails in the encoding with an exception, leaving a record
// partly loaded. Ownership and threading as for IPacketInserter.
#ifndef ZUVI_PACKETEXTRACTOR_H_
#define ZUVI_PACKETEXTRACTOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "zuvi/basicany.h"
#include "zuvi/export.h"
#include "zuvi/record.h"

namespace ZUVI {

class IPacket;

class ZUVI_EXPORT IPacketExtractor {
 public:
  // The packet that owns this extractor; null for a stand-alone one.
  virtual IPacket* getPacket() = 0;

  virtual void pushFieldNames(FieldNames fieldNames) = 0;
  virtual void popFieldNames() = 0;

  virtual void extractWString(const int& index, std::wstring& value) = 0;
  virtual void extractString(const int& index, std::string& value) = 0;
  virtual void extractBool(const int& index, bool& value) = 0;
  virtual void extractByte(const int& index, std::uint8_t& value) = 0;
  virtual void extractShort(const int& index, std::int16_t& value) = 0;
  virtual void extractInt(const int& index, std::int32_t& value) = 0;
  virtual void extractLong(const int& index, std::int64_t& value) = 0;
  virtual void extractFloat(const int& index, float& value) = 0;
  virtual void extractDouble(const int& index, double& value) = 0;
  virtual void extractRecord(const int& index, IRecord& value) = 0;
  virtual void extractAny(const int& index, AnyW& value) = 0;
  virtual void extractAny(const int& index, AnyA& value) = 0;

  virtual void extractWStringVector(const int& index, std::vector<std::wstring>& value) = 0;
  virtual void extractStringVector(const int& index, std::vector<std::string>& value) = 0;
  virtual void extractBoolVector(const int& index, std::vector<bool>& value) = 0;
  virtual void extractByteVector(const int& index, std::vector<std::uint8_t>& value) = 0;
  virtual void extractShortVector(const int& index, std::vector<std::int16_t>& value) = 0;
  virtual void extractIntVector(const int& index, std::vector<std::int32_t>& value) = 0;
  virtual void extractLongVector(const int& index, std::vector<std::int64_t>& value) = 0;
  virtual void extractFloatVector(const int& index, std::vector<float>& value) = 0;
  virtual void extractDoubleVector(const int& index, std::vector<double>& value) = 0;
  virtual void extractAnyWVector(const int& index, std::vector<AnyW>& value) = 0;
  virtual void extractAnyAVector(const int& index, std::vector<AnyA>& value) = 0;

  // A sequence of records: yields the count; the caller then resizes its
  // container and calls nextRecord once per element, in order.
  virtual void beginRecordSequence(const int& index, std::uint64_t& count) = 0;
  virtual void nextRecord(IRecord& record) = 0;

  virtual ~IPacketExtractor();
};

}  // namespace ZUVI

#endif  // ZUVI_PACKETEXTRACTOR_H_
