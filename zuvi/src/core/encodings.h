// What the core needs of the packet encodings, each defined by its encoding
// (zuvi/encodings/binary, zuvi/encodings/json), so that no source of the
// library includes an encoding's header: the packet protocols the core
// registers, and the test the handshake makes on the bytes that follow it.
#ifndef ZUVI_SRC_CORE_ENCODINGS_H_
#define ZUVI_SRC_CORE_ENCODINGS_H_

#include <cstddef>

#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/packetprotocol.h"

namespace ZUVI {

// The packet protocols of the two encodings, as new objects the caller
// holds a reference to; their constructors refuse unusable settings.
ZUVI_EXPORT IPacketProtocol* createJsonPacketProtocol(ICore* core, const char* charSet,
                                                      int maxPacketSize);
ZUVI_EXPORT IPacketProtocol* createBinaryPacketProtocol(ICore* core, int bufferSize,
                                                        const char* charSet, int maxPacketSize);

// Whether the `size` bytes at `bytes` begin with a binary packet header
// whose version and check sum fit; false for fewer bytes than a header.
bool startsWithBinaryHeader(const char* bytes, std::size_t size);

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_ENCODINGS_H_
