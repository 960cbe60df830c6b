// The database access kit in one include: Connection, Command, Param, Field,
// Exception and the client codes.
#ifndef DBKIT_DBKIT_H_
#define DBKIT_DBKIT_H_

#include "dbkit/command.h"
#include "dbkit/connection.h"
#include "dbkit/exception.h"
#include "dbkit/types.h"
#include "dbkit/value.h"

#endif  // DBKIT_DBKIT_H_
