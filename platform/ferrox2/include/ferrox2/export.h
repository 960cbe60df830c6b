// Visibility of the network module's interface types. The interfaces are
// shared between the module and the libraries that load it; giving them
// default visibility keeps one type identity per interface in the process,
// also when a library is built with hidden visibility.
#ifndef FERROX2_EXPORT_H_
#define FERROX2_EXPORT_H_

#define FERROX2_API __attribute__((visibility("default")))

#endif  // FERROX2_EXPORT_H_
