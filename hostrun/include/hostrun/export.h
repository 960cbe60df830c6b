// Symbol visibility of the hostrun shared library. The library is built with
// hidden visibility by default; only what is marked here is exported.
#ifndef HOSTRUN_EXPORT_H_
#define HOSTRUN_EXPORT_H_

#define HOSTRUN_EXPORT __attribute__((visibility("default")))

#endif  // HOSTRUN_EXPORT_H_
