// The message of an exception in both of its forms: the narrow or the wide
// text it was made from, and the other form converted with the current
// locale's multibyte conversion on the first ask.
//
// The conversion is made once per object, into storage of that object, and
// is safe for concurrent callers: no buffer is shared between objects or
// threads and no message is cut to a fixed length. The returned pointers
// stay valid while the object lives. A copy carries the texts as given and
// converts on its own. Exceptions that report their message in both forms
// keep one of these.
#ifndef COMMON_EXCEPTIONMESSAGE_H_
#define COMMON_EXCEPTIONMESSAGE_H_

#include <mutex>
#include <string>

namespace Common {

class ExceptionMessage {
 public:
  // The message must not be null.
  explicit ExceptionMessage(const char* narrow);
  explicit ExceptionMessage(const wchar_t* wide);
  ExceptionMessage(const ExceptionMessage& other);
  ExceptionMessage& operator=(const ExceptionMessage&) = delete;

  // The narrow message as given, or the wide one converted; `fallback` when
  // it cannot be converted or no memory is left for the converted text.
  const char* narrow(const char* fallback) const noexcept;
  // The wide message as given, or the narrow one converted; the converse.
  const wchar_t* wide(const wchar_t* fallback) const noexcept;

 private:
  std::string narrow_;  // as given by the narrow constructor, else empty
  std::wstring wide_;   // as given by the wide constructor, else empty

  mutable std::once_flag narrowOnce_;
  mutable std::string narrowConverted_;  // narrow() of a wide message
  mutable bool narrowFailed_ = false;
  mutable std::once_flag wideOnce_;
  mutable std::wstring wideConverted_;  // wide() of a narrow message
  mutable bool wideFailed_ = false;
};

}  // namespace Common

#endif  // COMMON_EXCEPTIONMESSAGE_H_
