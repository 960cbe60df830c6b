// The private parts record of net::URI, shared by the parsing and the
// resolving halves of the class.
#ifndef FERROX_DEV_SRC_URIIMPL_H_
#define FERROX_DEV_SRC_URIIMPL_H_

#include <string>

#include <log4cxx/logger.h>

#include "ferrox-dev/uri.h"

namespace net {

struct URI::Impl {
  std::string scheme;       // text before the first "://", case kept
  std::string userInfo;     // text before the authority's first '@'
  std::string host;         // without brackets; empty or "*": every interface
  unsigned short port = 0;  // 0: no port
  std::string path;         // starts with '/' or is empty
  std::string query;        // text after '?', without it
};

// The port of a port text as atoi reads it (leading blanks, one sign, then
// digits up to the first non-digit; no digits give 0), cut to its low 16
// bits. Defined for any number of digits.
unsigned short portFromText(const char* text);

// The logger "ferrox.net.URI", shared by both halves of the class.
log4cxx::LoggerPtr uriLogger();

}  // namespace net

#endif  // FERROX_DEV_SRC_URIIMPL_H_
