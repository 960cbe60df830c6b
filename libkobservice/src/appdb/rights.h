// The permission bits an authorization profile grants a caller per
// (category, branch), and the ids of the system category and branches the
// protected operations read them on. The values are stored in databases and
// known to clients: they never change.
#ifndef LIBKOBSERVICE_SRC_APPDB_RIGHTS_H_
#define LIBKOBSERVICE_SRC_APPDB_RIGHTS_H_

#include "kobdb/historymodel.h"

namespace rights {

// The system category and branch (profiles, and rights over everything),
// and the master branch every database starts with (named by the history
// model).
inline constexpr int kSystemCategory = 1;
inline constexpr int kSystemBranch = 1;
using kobdb::kMasterBranch;

inline constexpr int kAccessRight = 0x001;
inline constexpr int kDeleteRight = 0x002;
inline constexpr int kCreateCategoryRight = 0x004;
inline constexpr int kReadCategoryRight = 0x008;
inline constexpr int kDeleteCategoryRight = 0x010;
inline constexpr int kCreateBranchRight = 0x020;
inline constexpr int kDeleteBranchRight = 0x040;
inline constexpr int kReadRight = 0x080;
inline constexpr int kWriteRight = 0x100;
inline constexpr int kAuthRight = 0x200;

}  // namespace rights

#endif  // LIBKOBSERVICE_SRC_APPDB_RIGHTS_H_
