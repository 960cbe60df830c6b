// AnswerBound: what one answer of the service may take on the wire, for the
// call being served, so that every answer fits the packet bound of the
// encoding it goes out in: a pull's change sets are cut to it, and an
// answer of one message that would pass it (a value log, a list of
// revisions) is refused with an error that names it.
//
// The measure is that of the encoding of the connection the call came on
// (its description names it: "{Passive, json, ...}"), and the bound half
// that encoding's packet bound in the service's core (BinaryMaxPacketSize,
// JSONMaxPacketSize; 0 or less: the encoding's largest), less what the
// message takes besides its value (kob::WireBytes::kMessageFrame). Half,
// so that a JSON reader's values stay within its bound too
// (kob::WireBytes), and a client whose bound is somewhat smaller than the
// service's still reads the answer. Outside a remote call (a method called
// in process), the measure of either encoding under the smaller of their
// default bounds.
//
// A value object, made on the thread that serves the call.
#ifndef LIBKOBSERVICE_SRC_SUPPORT_ANSWERBOUND_H_
#define LIBKOBSERVICE_SRC_SUPPORT_ANSWERBOUND_H_

#include <cstddef>
#include <string>

#include "kobinterface/wirebytes.h"

class AnswerBound {
 public:
  AnswerBound(kob::WireBytes::Encoding encoding, std::size_t packetBound);
  // The bound of the call the calling thread serves.
  static AnswerBound OfCurrentCall();

  const kob::WireBytes& Wire() const { return wire_; }
  std::size_t PacketBound() const { return packetBound_; }
  // What the answer's value may take by the measure: half the packet bound
  // less the frame, or 0 when that leaves nothing.
  std::size_t Bytes() const;
  // "8384512 bytes (half the packet bound of 16777216 bytes of the json
  // encoding, less the message's frame)".
  std::wstring Described() const;

 private:
  kob::WireBytes wire_;
  std::size_t packetBound_;
};

#endif  // LIBKOBSERVICE_SRC_SUPPORT_ANSWERBOUND_H_
