// The description texts of exception codes.
#include <cstddef>

#include "zeltotools/zeltoexception.h"

namespace ZeltoCommon {

namespace {

struct Description {
  unsigned code;
  const char* text;
};

// One entry per known code; the lookups compare whole codes.
const Description kDescriptions[] = {
    {0x80000002,
     "The thread tried to read or write data that is misaligned on hardware that does not "
     "provide alignment. For example, 16-bit values must be aligned on 2-byte boundaries; 32-bit "
     "values on 4-byte boundaries, and so on"},
    {0x80000003, "A breakpoint was encountered"},
    {0x80000004,
     "A trace trap or other single-instruction mechanism signaled that one instruction has been "
     "executed"},
    {0xC0000005,
     "The thread tried to read from or write to a virtual address for which it does not have the "
     "appropriate access"},
    {0xC0000006,
     "The thread tried to access a page that was not present, and the system was unable to load "
     "the page. For example, this exception might occur if a network connection is lost while "
     "running a program over the network"},
    {0xC000001D, "The thread tried to execute an invalid instruction"},
    {0xC0000025,
     "The thread tried to continue execution after a noncontinuable exception occurred"},
    {0xC0000026,
     "An exception handler returned an invalid disposition to the exception dispatcher. "
     "Programmers using a high-level language such as C should never encounter this exception"},
    {0xC000008C,
     "The thread tried to access an array element that is out of bounds and the underlying "
     "hardware supports bounds checking"},
    {0xC000008D,
     "One of the operands in a floating-point operation is denormal. A denormal value is one "
     "that is too small to represent as a standard floating-point value"},
    {0xC000008E,
     "The thread tried to divide a floating-point value by a floating-point divisor of zero"},
    {0xC000008F,
     "The result of a floating-point operation cannot be represented exactly as a decimal "
     "fraction"},
    {0xC0000090, "Operation invalid for the given arguments"},
    {0xC0000091,
     "The exponent of a floating-point operation is greater than the magnitude allowed by the "
     "corresponding type"},
    {0xC0000092, "The stack overflowed or underflowed as the result of a floating-point operation"},
    {0xC0000093,
     "The exponent of a floating-point operation is less than the magnitude allowed by the "
     "corresponding type"},
    {0xC0000094, "The thread tried to divide an integer value by an integer divisor of zero"},
    {0xC0000095,
     "The result of an integer operation caused a carry out of the most significant bit of the "
     "result"},
    {0xC0000096,
     "The thread tried to execute an instruction whose operation is not allowed in the current "
     "machine mode"},
    {0xC00000FD, "The thread used up its stack"},
    {0xFFFFFFFF, "The CRT detected usage of an invalid argument."},
};

}  // namespace

// Scans the table in order and returns the text of the first matching code. For a code not in the
// table it returns an empty text, never null, so callers can print the result without a check.
const char* GetExceptionDescription(const unsigned& code) {
  for (const Description& d : kDescriptions) {
    if (d.code == code) return d.text;
  }
  return "";
}

// Widens the narrow text into a per-thread buffer. The returned pointer stays valid until the next
// call on the same thread, which overwrites it. The buffer holds at most 1023 characters plus the
// terminator, so a longer text would be cut.
const wchar_t* GetExceptionDescriptionW(unsigned code) {
  thread_local wchar_t buffer[1024];
  const char* text = GetExceptionDescription(code);
  std::size_t n = 0;
  // The texts are ASCII: each byte is one character.
  for (; n + 1 < sizeof buffer / sizeof buffer[0] && text[n] != '\0'; ++n) {
    // The cast through unsigned char keeps a byte at or above 0x80 from sign-extending into a
    // negative wide value.
    buffer[n] = static_cast<unsigned char>(text[n]);
  }
  // Terminates at n, which is either the text's end or the buffer's last slot.
  buffer[n] = L'\0';
  return buffer;
}

}  // namespace ZeltoCommon
