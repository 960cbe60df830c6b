// Calls of the echo served by gRPC (see echocalls.h).
#include <grpcpp/grpcpp.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "echo.grpc.pb.h"
#include "echocalls.h"
#include "peeruri.h"

namespace bench {

Figures grpcEchoCalls(const std::string& uri, std::size_t size, int callers, double seconds) {
  const std::string target = "127.0.0.1:" + std::to_string(portOf(uri));
  return measure(callers, seconds, [&](int) {
    // Channels to one target share their connection through the global
    // subchannel pool unless each keeps a pool of its own.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    std::shared_ptr<peersbench::Payload::Stub> stub = peersbench::Payload::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments));
    auto request = std::make_shared<peersbench::Bytes>();
    request->set_data(std::string(size, 'x'));
    return [stub, request] {
      grpc::ClientContext context;
      peersbench::Bytes reply;
      const grpc::Status status = stub->Echo(&context, *request, &reply);
      if (!status.ok()) throw std::runtime_error("gRPC echo failed: " + status.error_message());
      if (reply.data().size() != request->data().size()) std::abort();
    };
  });
}

std::string grpcVersion() { return grpc::Version(); }

}  // namespace bench
