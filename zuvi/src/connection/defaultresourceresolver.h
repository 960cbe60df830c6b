// ZUVI::DefaultResourceResolver: the resolution a core uses when the
// application passes none. It accepts a request for the empty resource
// with the first of the peer's encodings that this process speaks, and
// refuses every other resource with 404.
#ifndef ZUVI_SRC_CONNECTION_DEFAULTRESOURCERESOLVER_H_
#define ZUVI_SRC_CONNECTION_DEFAULTRESOURCERESOLVER_H_

#include "zuvi/export.h"
#include "zuvi/resourceresolver.h"

namespace ZUVI {

class ZUVI_EXPORT DefaultResourceResolver : public IResourceResolver {
 public:
  void resolve(ICore* core, net::IChannel* channel, const char* resource,
               const std::vector<std::string>& encodings, IResolveResult* result) override;

 protected:
  ~DefaultResourceResolver() override;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_DEFAULTRESOURCERESOLVER_H_
