// Writes the seed corpus of the binary encoding's fuzz target into the
// directory named by the first argument: streams of valid packets (call
// headers of each kind followed by a record of every kind) and a stored
// record, under several buffer and chunk sizes.
#include <cstdio>
#include <string>
#include <vector>

#include "binenc/packetprotocol.h"
#include "bytestreams.h"
#include "common/smartptr.h"
#include "everykind.h"
#include "fuzzinput.h"
#include "fuzzseeds.h"
#include "zuvi/dispatchinfo.h"

using zuvitest::Bytes;
using zuvitest::writeSeed;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  Common::SmartPtr<BinaryEncoding::PacketProtocol> protocol(
      new BinaryEncoding::PacketProtocol(nullptr, binencfuzz::kDefaultBuffers, "UTF-8"));

  zuvitest::EveryKind full = zuvitest::EveryKind::sample();
  zuvitest::EveryKind empty;
  empty.object = 0;

  ZUVI::DispatchInfoHack invoke;
  invoke.type = ZUVI::DispatchType::Invoke;
  invoke.invoke.objectId = 5;
  invoke.invoke.methodId = 2;
  invoke.invoke.completionHandlerId = 2;
  ZUVI::DispatchInfoHack byName;
  byName.type = ZUVI::DispatchType::InvokeByName;
  byName.invokeSA.methodName = "getVersion";
  ZUVI::DispatchInfoHack error;
  error.type = ZUVI::DispatchType::Error;
  error.error.errorMsg = L"failed";

  Bytes stream = zuvitest::seedPacket(*protocol, invoke, full);
  const Bytes second = zuvitest::seedPacket(*protocol, byName, empty);
  stream.insert(stream.end(), second.begin(), second.end());
  const Bytes third = zuvitest::seedPacket(*protocol, error, empty);

  Bytes stored;
  protocol->storeRecord(&full, stored);

  writeSeed(dir + "/stream-all-small", 0x00, stream);
  writeSeed(dir + "/stream-chunk3", 0x83, stream);
  writeSeed(dir + "/error-chunk1-small", 0x01, third);
  writeSeed(dir + "/stored-record", 0x80, stored);
  writeSeed(dir + "/stored-record-small", 0x00, stored);
  return 0;
}
