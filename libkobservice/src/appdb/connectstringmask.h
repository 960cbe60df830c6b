// Connect strings as they may be shown: credentials written into a connect
// string (a libpq keyword string's password, an ODBC string's PWD or
// Password, a URI's user information) are replaced by "***".
#ifndef LIBKOBSERVICE_SRC_APPDB_CONNECTSTRINGMASK_H_
#define LIBKOBSERVICE_SRC_APPDB_CONNECTSTRINGMASK_H_

#include <string>

std::wstring MaskConnectString(const std::wstring& connectString);

#endif  // LIBKOBSERVICE_SRC_APPDB_CONNECTSTRINGMASK_H_
