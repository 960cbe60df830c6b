// Marks what leaves the crash-reporting library faultsnap. Exported types keep
// default visibility, so their type information exists once in the process
// and a StructuredException thrown in faultsnap is caught by type anywhere.
#ifndef ZELTOTOOLS_EXPORT_H_
#define ZELTOTOOLS_EXPORT_H_

#define ZELTOTOOLS_EXPORT __attribute__((visibility("default")))

#endif  // ZELTOTOOLS_EXPORT_H_
