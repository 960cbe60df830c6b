// What the fuzz targets of both packet encodings share: reading a received
// packet the way a served call is read, and writing seed files of valid
// packets. The record of every kind and the streams come from binenctest.h.
#ifndef BINENC_FUZZ_FUZZSUPPORT_H_
#define BINENC_FUZZ_FUZZSUPPORT_H_

#include <string>
#include <vector>

#include "zuvi/dispatchinfo.h"

namespace ZUVI {
class IPacket;
class IPacketProtocol;
}  // namespace ZUVI

namespace binenctest {
struct EveryKind;
}

namespace fuzzsupport {

using Bytes = std::vector<unsigned char>;

// Reads a call header and a record of every kind from `packet`; what the
// bytes make the encoding throw is swallowed.
void readPacket(ZUVI::IPacket& packet);

// The bytes of one packet of `protocol`: `header`, then `record`.
Bytes seedPacket(ZUVI::IPacketProtocol& protocol, const ZUVI::DispatchInfoHack& header,
                 const binenctest::EveryKind& record);

// Writes a seed file: the control byte the fuzz target reads first, then
// `bytes`.
void writeSeed(const std::string& path, unsigned char control, const Bytes& bytes);

}  // namespace fuzzsupport

#endif  // BINENC_FUZZ_FUZZSUPPORT_H_
