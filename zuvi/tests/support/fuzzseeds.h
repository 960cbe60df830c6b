// What the fuzz targets of every packet encoding share: reading a received
// packet the way a served call is read, and writing seed files of valid
// packets. The record of every kind comes from everykind.h.
#ifndef ZUVI_TESTS_SUPPORT_FUZZSEEDS_H_
#define ZUVI_TESTS_SUPPORT_FUZZSEEDS_H_

#include <string>

#include "bytestreams.h"
#include "zuvi/dispatchinfo.h"

namespace ZUVI {
class IPacket;
class IPacketProtocol;
}  // namespace ZUVI

namespace zuvitest {

struct EveryKind;

// Reads a call header and a record of every kind from `packet`; what the
// bytes make the encoding throw is swallowed.
void readPacket(ZUVI::IPacket& packet);

// The bytes of one packet of `protocol`: `header`, then `record`.
Bytes seedPacket(ZUVI::IPacketProtocol& protocol, const ZUVI::DispatchInfoHack& header,
                 const EveryKind& record);

// Writes a seed file: the control byte the fuzz target reads first, then
// `bytes`.
void writeSeed(const std::string& path, unsigned char control, const Bytes& bytes);

}  // namespace zuvitest

#endif  // ZUVI_TESTS_SUPPORT_FUZZSEEDS_H_
