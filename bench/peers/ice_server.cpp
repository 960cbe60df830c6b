// The peer benchmark's echo served by ZeroC Ice (C++11 mapping): one object
// adapter on 127.0.0.1 at a port the system chooses, its server thread pool
// as large as the threads asked for (the library's peer gets the same number
// of dispatcher threads).
//
//   peers_ice_server [threads, default 4]
#include <Ice/Ice.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "echo.h"
#include "peeruri.h"

namespace {

class PayloadI : public peersbench::Payload {
 public:
  peersbench::Bytes echo(peersbench::Bytes data, const Ice::Current&) override { return data; }
};

}  // namespace

int main(int argc, char** argv) {
  const int asked = argc > 1 ? std::atoi(argv[1]) : 0;
  const std::string threads = std::to_string(asked > 0 ? asked : 4);
  Ice::InitializationData init;
  init.properties = Ice::createProperties();
  init.properties->setProperty("Ice.ThreadPool.Server.Size", threads);
  init.properties->setProperty("Ice.ThreadPool.Server.SizeMax", threads);
  Ice::CommunicatorHolder communicator(init);
  auto adapter = communicator->createObjectAdapterWithEndpoints("Echo", "tcp -h 127.0.0.1 -p 0");
  adapter->add(std::make_shared<PayloadI>(), Ice::stringToIdentity("payload"));
  adapter->activate();
  auto info =
      std::dynamic_pointer_cast<Ice::TCPEndpointInfo>(adapter->getEndpoints().at(0)->getInfo());
  if (!info) return 1;
  bench::announceAndServe(static_cast<unsigned short>(info->port));
  return 0;
}
