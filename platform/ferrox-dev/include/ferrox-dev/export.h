// Symbol visibility of the ferrox-dev shared library. The library is built
// with hidden visibility by default; only what is marked here is exported.
#ifndef FERROX_DEV_EXPORT_H_
#define FERROX_DEV_EXPORT_H_

#define FERROX_DEV_EXPORT __attribute__((visibility("default")))

#endif  // FERROX_DEV_EXPORT_H_
