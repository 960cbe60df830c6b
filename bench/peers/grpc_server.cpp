// The peer benchmark's echo served by gRPC: the synchronous server on
// 127.0.0.1 at a port the system chooses, without transport security, with
// gRPC's own thread management.
//
//   peers_grpc_server [ignored: the launcher's thread count]
#include <grpcpp/grpcpp.h>

#include <memory>

#include "echo.grpc.pb.h"
#include "peeruri.h"

namespace {

class EchoService final : public peersbench::Payload::Service {
 public:
  grpc::Status Echo(grpc::ServerContext*, const peersbench::Bytes* request,
                    peersbench::Bytes* reply) override {
    reply->set_data(request->data());
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  EchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port <= 0) return 1;
  bench::announceAndServe(static_cast<unsigned short>(port));
  server->Shutdown();
  return 0;
}
