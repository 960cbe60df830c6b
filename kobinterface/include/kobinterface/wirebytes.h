// kob::WireBytes: what the service's records take on the wire, at most, in
// one of the two packet encodings, so that an answer is cut or refused
// before it is written rather than failing as "packet too large".
//
// Every figure is an upper bound of the encoding's own output, never a
// guess at a typical one: a text counts its UTF-8 bytes with every JSON
// escape it needs (a control character takes six bytes there), a number its
// digits. In JSON the measure also bounds the values a reader parses the
// text into: an answer measured at W bytes has a text of at most W bytes and
// parses into at most kTreeShare times W bytes of values (the receiving
// side's bound on them). Under half a packet bound, both fit the bounds of a
// receiver configured alike: the text the bound, the values two and a half
// times it (jsonenc/packet.h).
//
// The figures are those of a record, a sequence of records, or one element
// of a vector, each where it stands in its enclosing record (a JSON element
// with its separator, a binary one with nothing more). What a message of
// one result takes besides its value (a packet's header, the dispatch
// header, the result's member) is kMessageFrame at most.
//
// A value object: cheap to copy, const, used from any thread.
#ifndef KOBINTERFACE_WIREBYTES_H_
#define KOBINTERFACE_WIREBYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zuvi/record.h"

namespace kob {

class WireBytes {
 public:
  enum class Encoding {
    kBinary,
    kJson,
    kEither,  // not known: the larger of both figures
  };
  // How many bytes of parsed values one byte of a JSON measure may stand for.
  static constexpr std::size_t kTreeShare = 5;
  // What a message of one result takes besides the result's value, at most.
  static constexpr std::size_t kMessageFrame = 4096;

  explicit WireBytes(Encoding encoding) : encoding_(encoding) {}
  Encoding GetEncoding() const { return encoding_; }
  // "binary", "json" or "binary or json".
  const char* Name() const;

  // One element of a vector.
  std::size_t Int(std::int32_t value) const;
  std::size_t Double(double value) const;
  std::size_t Text(const std::wstring& text) const;

  // A record as the value of a record's field (or of a call's result).
  std::size_t Record(const ZUVI::IRecord& record) const;
  // A record as one element of a sequence.
  std::size_t Element(const ZUVI::IRecord& record) const;
  // A sequence of records as the value of a field (or of a result).
  template <class R>
  std::size_t Sequence(const std::vector<R>& records) const {
    std::size_t bytes = EmptySequence();
    for (const R& record : records) bytes += Element(record);
    return bytes;
  }
  std::size_t EmptySequence() const;

 private:
  Encoding encoding_;
};

}  // namespace kob

#endif  // KOBINTERFACE_WIREBYTES_H_
