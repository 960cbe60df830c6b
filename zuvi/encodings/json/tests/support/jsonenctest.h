// Test support for the JSON encoding: packets written to text and texts
// received as packets, on a protocol without core or connection.
#ifndef JSONENC_TESTS_SUPPORT_JSONENCTEST_H_
#define JSONENC_TESTS_SUPPORT_JSONENCTEST_H_

#include <functional>
#include <string>

#include "bytestreams.h"
#include "common/smartptr.h"
#include "everykind.h"
#include "jsonenc/packet.h"
#include "jsonenc/packetprotocol.h"
#include "zuvi/packet.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"

namespace jsonenctest {

using Insert = std::function<void(ZUVI::IPacketInserter&)>;
using Extract = std::function<void(ZUVI::IPacketExtractor&)>;

Common::SmartPtr<JsonEncoding::PacketProtocol> protocol(const char* charSet = "UTF-8");

// The wire text of an outgoing packet filled by `insert`.
std::string sendText(const Insert& insert, const char* charSet = "UTF-8");

// A received packet holding `text`.
JsonEncoding::PacketPtr received(const std::string& text, const char* charSet = "UTF-8");

// Receives `text` and runs `extract` on the packet's extractor.
void receive(const std::string& text, const Extract& extract, const char* charSet = "UTF-8");

// The what() of the exception that `extract` raises on a packet received
// with the payload text `payload`; "" when none.
std::string extractError(const std::string& payload, const Extract& extract);

// A field-name table of one field, "f".
extern const char* const kOneField[];

}  // namespace jsonenctest

#endif  // JSONENC_TESTS_SUPPORT_JSONENCTEST_H_
