// The key functions of the connection layer's interfaces, so that each
// type's RTTI lives once, in this library.
#include "core/baseconnection.h"
#include "core/connectionfactory.h"
#include "zuvi/connectionservice.h"
#include "zuvi/resourceresolver.h"

namespace ZUVI {

BaseConnection::~BaseConnection() = default;
IConnectionFactory::~IConnectionFactory() = default;
IConnectionFactoryResolver::~IConnectionFactoryResolver() = default;
IConnectionService::~IConnectionService() = default;
IResolveResult::~IResolveResult() = default;
IResourceResolver::~IResourceResolver() = default;

}  // namespace ZUVI
