// Listen services: the bound URI, finding a service, object URIs, closing,
// and a new service after all were stopped.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rawclient.h"
#include "servingcore.h"
#include "zuvi/exception.h"

namespace zuviconntest {
namespace {

TEST(ListenService, ReportsTheBoundPortAndIsFoundByIt) {
  ServingCore server;
  EXPECT_EQ(server.uri.rfind("tcp://127.0.0.1:", 0), 0u) << server.uri;
  EXPECT_NE(server.uri, "tcp://127.0.0.1:0");
  EXPECT_EQ(server.core->getListenService(server.uri.c_str()), server.service);
  EXPECT_EQ(server.core->getListenService("tcp://127.0.0.1:0"), nullptr);
  EXPECT_EQ(server.service->object2uri(server.calculator.get()),
            server.uri + "?" + std::to_string(server.calculator->getId()));
  try {
    server.service->object2uri(nullptr);
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "ConnectionService::object2uri: argument 'skeleton' should not be null");
  }
}

TEST(ListenService, AClosedServiceIsGoneAndClosingAgainDoesNothing) {
  ServingCore server;
  Common::SmartPtr<ZUVI::IConnectionService> service(server.service);
  service->close();
  EXPECT_EQ(server.core->getListenService(server.uri.c_str()), nullptr);
  EXPECT_THROW(RawClient refused(server.uri), std::runtime_error);
  service->close();
  server.core->stopListenServices();
  service->close();
  // A new service after the stop gets a new handshake thread and serves.
  ZUVI::IConnectionService* again = server.core->startListenService("tcp://127.0.0.1:0", nullptr);
  server.uri = again->getLocalURI();
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  EXPECT_EQ(server.stubFrom(client.get())->add(2, 3), 5);
  client->shutdown(false);
}

}  // namespace
}  // namespace zuviconntest
