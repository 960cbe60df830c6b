// ODBC back end (being written).
#include "backend.h"

namespace dbkit::detail {

std::unique_ptr<ConnectionImpl> connectODBC(const ConnectArgs&) {
  throwError("The ODBC back end is not available yet");
}

}  // namespace dbkit::detail
