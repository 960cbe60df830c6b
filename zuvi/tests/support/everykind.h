// Test support for packet encodings: a record holding a value of every kind
// the cursors carry (each encoding's tests and fuzz targets store and load
// the same one), a nested record, and a record that runs a callback as its
// store or load, for records that fail half-way.
#ifndef ZUVI_TESTS_SUPPORT_EVERYKIND_H_
#define ZUVI_TESTS_SUPPORT_EVERYKIND_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zuvi/basicany.h"
#include "zuvi/generatedsupport.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"
#include "zuvi/record.h"

namespace zuvitest {

// A nested record: {"id", "name"}.
struct Inner final : ZUVI::IRecord {
  std::int32_t id = 0;
  std::wstring name;
  void load(ZUVI::IPacketExtractor& e) override;
  void store(ZUVI::IPacketInserter& i) const override;
  ZUVI::FieldNames fieldNames() const override;
  bool operator==(const Inner& o) const { return id == o.id && name == o.name; }
};

// Every kind the cursors carry, in one record.
struct EveryKind final : ZUVI::IRecord {
  std::wstring wide;
  std::string narrow;
  bool flag = false;
  std::uint8_t byte = 0;
  std::int16_t shortValue = 0;
  std::int32_t intValue = 0;
  std::int64_t longValue = 0;
  float floatValue = 0;
  double doubleValue = 0;
  Inner inner;
  ZUVI::AnyW anyW;
  ZUVI::AnyA anyA;
  std::vector<std::wstring> wides;
  std::vector<std::string> narrows;
  std::vector<bool> flags;
  std::vector<std::uint8_t> bytes;
  std::vector<std::int16_t> shorts;
  std::vector<std::int32_t> ints;
  std::vector<std::int64_t> longs;
  std::vector<float> floats;
  std::vector<double> doubles;
  std::vector<ZUVI::AnyW> anyWs;
  std::vector<ZUVI::AnyA> anyAs;
  std::vector<Inner> sequence;
  std::int32_t object = -1;  // a null object reference travels as 0

  void load(ZUVI::IPacketExtractor& e) override;
  void store(ZUVI::IPacketInserter& i) const override;
  ZUVI::FieldNames fieldNames() const override;

  // A record with a value of every kind, long enough to straddle buffers.
  static EveryKind sample();
};

bool operator==(const EveryKind& a, const EveryKind& b);

// Runs a callback as the record's store or load; for records that fail
// half-way.
struct Scripted final : ZUVI::IRecord {
  std::function<void(ZUVI::IPacketInserter&)> onStore;
  std::function<void(ZUVI::IPacketExtractor&)> onLoad;
  void load(ZUVI::IPacketExtractor& e) override { onLoad(e); }
  void store(ZUVI::IPacketInserter& i) const override { onStore(i); }
  ZUVI::FieldNames fieldNames() const override;
};

}  // namespace zuvitest

#endif  // ZUVI_TESTS_SUPPORT_EVERYKIND_H_
