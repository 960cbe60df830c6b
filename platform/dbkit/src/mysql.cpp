// MySQL back end (being written).
#include "backend.h"

namespace dbkit::detail {

std::unique_ptr<ConnectionImpl> connectMySQL(const ConnectArgs&) {
  throwError("The MySQL back end is not available yet");
}

}  // namespace dbkit::detail
