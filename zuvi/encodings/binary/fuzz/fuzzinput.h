// How the binary encoding's fuzz target reads its input, shared with the
// program that writes its seeds: the first byte selects the buffer size of
// the protocol (bit 7: default size, else 5 bytes) and the chunk size in
// which the receiver is fed (low four bits, 0: everything at once); the rest
// is a byte stream of packets, and also the body of a stored record.
#ifndef BINENC_FUZZ_FUZZINPUT_H_
#define BINENC_FUZZ_FUZZINPUT_H_

#include <cstddef>

namespace binencfuzz {

inline constexpr int kSmallBuffers = 5;
inline constexpr int kDefaultBuffers = 16384;

inline int bufferSize(unsigned char control) {
  return (control & 0x80) ? kDefaultBuffers : kSmallBuffers;
}
inline std::size_t chunkSize(unsigned char control) { return control & 0x0F; }

}  // namespace binencfuzz

#endif  // BINENC_FUZZ_FUZZINPUT_H_
