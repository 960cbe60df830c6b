// ZUVI::ResolveResultImpl: the answer a resource resolver gives to one
// incoming handshake request, as a handshake result and the connection
// factory that serves the channel afterwards. One is made per request; the
// last operation called decides. Logger "ZUVI.Core.ConnectionStore".
#ifndef ZUVI_SRC_CONNECTION_RESOLVERESULTIMPL_H_
#define ZUVI_SRC_CONNECTION_RESOLVERESULTIMPL_H_

#include "common/smartptr.h"
#include "core/connectionfactory.h"
#include "handshake/resourceresult.h"
#include "zuvi/export.h"
#include "zuvi/resourceresolver.h"

namespace ZUVI {

class ConnectionStore;

class ZUVI_EXPORT ResolveResultImpl : public IResolveResult {
 public:
  explicit ResolveResultImpl(ConnectionStore* store);

  void accept(net::IChannel* channel, const std::vector<std::string>& encodings) override;
  void acceptSpawned(net::IChannel* channel, const std::vector<std::string>& encodings,
                     ISpawnedProcess* process) override;
  void acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings,
                      const char* targetURI, const char* option) override;
  void reject(net::IChannel* channel, int nativeCode, const char* message) override;
  void rejectRedirect(net::IChannel* channel, const char* uri) override;

  const ResourceResult& getResult() const { return result; }
  // Code -1 with `message`, unless a code was set already.
  void failUnlessDecided(const std::string& message);
  Common::SmartPtr<IConnectionFactory> getFactory() const { return factory; }

 protected:
  ~ResolveResultImpl() override;

 private:
  ResourceResult result;
  Common::SmartPtr<IConnectionFactory> factory;
  Common::SmartPtr<ConnectionStore> store;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_RESOLVERESULTIMPL_H_
