// PostgreSQL back end (being written).
#include "backend.h"

namespace dbkit::detail {

std::unique_ptr<ConnectionImpl> connectPostgreSQL(const ConnectArgs&) {
  throwError("The PostgreSQL back end is not available yet");
}

}  // namespace dbkit::detail
