// Marks the classes and functions that other shared libraries reach in zuvi.
// Exported types keep default visibility so that their type information
// exists once in the process and exceptions thrown in one library are caught
// by type in another.
#ifndef ZUVI_EXPORT_H_
#define ZUVI_EXPORT_H_

#define ZUVI_EXPORT __attribute__((visibility("default")))

#endif  // ZUVI_EXPORT_H_
