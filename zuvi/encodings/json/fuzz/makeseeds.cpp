// Writes the seed corpus of the JSON encoding's fuzz target into the
// directory named by the first argument: streams of valid packets (call
// headers of each kind followed by a record of every kind) and a stored
// record, fed at once and in small chunks.
#include <cstdio>
#include <string>

#include "bytestreams.h"
#include "common/smartptr.h"
#include "everykind.h"
#include "fuzzseeds.h"
#include "jsonenc/packetprotocol.h"
#include "zuvi/dispatchinfo.h"

using zuvitest::Bytes;
using zuvitest::writeSeed;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  Common::SmartPtr<JsonEncoding::PacketProtocol> protocol(
      new JsonEncoding::PacketProtocol(nullptr, "UTF-8"));

  zuvitest::EveryKind full = zuvitest::EveryKind::sample();
  zuvitest::EveryKind empty;
  empty.object = 0;

  ZUVI::DispatchInfoHack byName;
  byName.type = ZUVI::DispatchType::InvokeByName;
  byName.invokeSA.objectId = -1;
  byName.invokeSA.methodName = "getObjectId";
  byName.invokeSA.completionHandlerId = 2;
  ZUVI::DispatchInfoHack result;
  result.type = ZUVI::DispatchType::Result;
  result.result.completionHandlerId = 2;
  ZUVI::DispatchInfoHack error;
  error.type = ZUVI::DispatchType::Error;
  error.error.errorCode = -2;
  error.error.errorMsg = L"failed";

  Bytes stream = zuvitest::seedPacket(*protocol, byName, full);
  const Bytes second = zuvitest::seedPacket(*protocol, result, empty);
  stream.insert(stream.end(), second.begin(), second.end());
  const Bytes third = zuvitest::seedPacket(*protocol, error, empty);

  Bytes stored;
  protocol->storeRecord(&full, stored);

  writeSeed(dir + "/stream-all", 0x00, stream);
  writeSeed(dir + "/stream-chunk3", 0x03, stream);
  writeSeed(dir + "/error-chunk1", 0x01, third);
  writeSeed(dir + "/stored-record", 0x00, stored);
  return 0;
}
