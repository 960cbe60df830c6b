// The process-wide allocator through which JSON values make and release every
// text they hold: string payloads, copied member names (but short ones, which
// live in the member itself) and comments.
#ifndef JSON_VALUEALLOCATOR_H_
#define JSON_VALUEALLOCATOR_H_

#include <cstddef>

namespace Json {

// Makes and releases the texts of values. A text made by one operation is
// released only by its counterpart on the same allocator.
class ValueAllocator {
 public:
  // Passed as length to duplicateStringValue: copy up to the terminating zero.
  static constexpr std::size_t kZeroTerminated = static_cast<std::size_t>(-1);

  virtual ~ValueAllocator();
  // A new zero-terminated copy of a member name.
  virtual char* makeMemberName(const char* memberName) = 0;
  virtual void releaseMemberName(char* memberName) = 0;
  // A new zero-terminated copy of the first length bytes of value (of the
  // whole text when length is kZeroTerminated). With value null, a new text
  // of length bytes (the zero after them written) for the caller to fill.
  virtual char* duplicateStringValue(const char* value, std::size_t length = kZeroTerminated) = 0;
  virtual void releaseStringValue(char* value) = 0;
};

// Copies with malloc and releases with free, through Common::LargeBlocks for
// large texts; member names take the same road as string values. A failed
// allocation throws std::bad_alloc.
class DefaultValueAllocator : public ValueAllocator {
 public:
  ~DefaultValueAllocator() override;
  char* makeMemberName(const char* memberName) override;
  void releaseMemberName(char* memberName) override;
  char* duplicateStringValue(const char* value, std::size_t length = kZeroTerminated) override;
  void releaseStringValue(char* value) override;
};

// The one allocator pointer. It starts out pointing at a DefaultValueAllocator
// made on first use (the library touches it during static initialisation).
// Replacing it is only safe before any value exists.
ValueAllocator*& valueAllocator();

}  // namespace Json

#endif  // JSON_VALUEALLOCATOR_H_
