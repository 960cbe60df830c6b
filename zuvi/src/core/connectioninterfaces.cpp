// The key functions of the interfaces between the core and its transport
// (connections, connection factories and resolution, listen services), so
// that each type's RTTI lives once, in this library.
#include "core/baseconnection.h"
#include "core/connectionfactory.h"
#include "zuvi/connection.h"
#include "zuvi/connectionservice.h"
#include "zuvi/resourceresolver.h"

namespace ZUVI {

BaseConnection::~BaseConnection() = default;
IConnection::~IConnection() = default;
IConnectionFactory::~IConnectionFactory() = default;
IConnectionFactoryResolver::~IConnectionFactoryResolver() = default;
IConnectionService::~IConnectionService() = default;
IResolveResult::~IResolveResult() = default;
IResourceResolver::~IResourceResolver() = default;

}  // namespace ZUVI
