// The one exception type of the kit. Every failing operation of a connection
// or command throws it, with the kind of failure as far as the client
// library tells it.
#ifndef DBKIT_EXCEPTION_H_
#define DBKIT_EXCEPTION_H_

#include <exception>
#include <string>
#include <vector>

namespace dbkit {

// What a failure means to a caller that might run its transaction again.
enum class ErrorKind {
  Other,
  // The transaction could not be serialized with a concurrent one.
  SerializationFailure,
  // The transaction was chosen as the victim of a deadlock, or a lock wait
  // ran out of the time the session allows it.
  Deadlock,
  // A unique or primary key refused a second row with the same value.
  UniqueViolation,
};

class Exception : public std::exception {
 public:
  // message: the primary error text. nested: further texts that explain it
  // (server details, hints, more diagnostic records, or the error of a
  // clean-up step that failed after the primary one), outermost first.
  explicit Exception(std::wstring message, std::vector<std::wstring> nested = {},
                     ErrorKind kind = ErrorKind::Other);
  Exception(const Exception&);
  Exception& operator=(const Exception&);
  ~Exception() override;

  // The primary message alone.
  const std::wstring& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The nested messages, in order.
  const std::vector<std::wstring>& nested() const { return nested_; }
  // The message followed by every nested message, one per line (joined by
  // '\n', no line feed at the end).
  std::wstring fullText() const;
  // fullText() as UTF-8; owned by this object.
  const char* what() const noexcept override;

 private:
  std::wstring message_;
  std::vector<std::wstring> nested_;
  ErrorKind kind_;
  std::string what_;
};

}  // namespace dbkit

#endif  // DBKIT_EXCEPTION_H_
