// The process locale every program and test binary starts with.
#ifndef COMMON_USERLOCALE_H_
#define COMMON_USERLOCALE_H_

namespace Common {

// Sets the locale from the environment (setlocale(LC_ALL, "")). When that
// fails or yields the plain "C"/"POSIX" locale, falls back to "C.UTF-8" so
// that narrow text is UTF-8. Call once at start, before other threads run.
void SetUserLocale();

}  // namespace Common

#endif  // COMMON_USERLOCALE_H_
