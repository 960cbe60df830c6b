// net::Exception: the base of the library's exceptions. It carries a message
// in the narrow or the wide form it was given and makes the other form on
// demand, in the current locale's character set, once per exception object.
#ifndef FERROX_DEV_EXCEPTION_H_
#define FERROX_DEV_EXCEPTION_H_

#include <exception>

#include "ferrox-dev/export.h"

namespace net {

class FERROX_DEV_EXPORT Exception : public std::exception {
 public:
  // The message must not be null. With log true, the message is written at
  // WARN level to the logger "ferrox.net.Exception".
  Exception(const char* message, bool log);
  Exception(const wchar_t* message, bool log);
  Exception(const Exception& other);
  // Replaces both texts by the other's; self-assignment changes nothing.
  Exception& operator=(const Exception& other);
  ~Exception() override;

  // The narrow message; when the exception was made from a wide text, that
  // text converted to the current locale's character set, or "<unknown>"
  // when it cannot be converted. The pointer stays valid while the exception
  // lives and is not assigned to. Converted once per object; safe for
  // concurrent callers.
  const char* what() const noexcept override;

  // The wide message, the converse of what().
  virtual const wchar_t* whatW() const noexcept;

 private:
  struct Messages;
  Messages* messages_;  // owned, never null
};

}  // namespace net

#endif  // FERROX_DEV_EXCEPTION_H_
