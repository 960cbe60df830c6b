// Json::FastWriter: compact one-line JSON text, as packets and handshake
// messages travel on the wire.
#ifndef JSON_FASTWRITER_H_
#define JSON_FASTWRITER_H_

#include <string>

#include "json/writer.h"

namespace Json {

// No blanks, members in ascending byte order of their names, no comments and
// no trailing line break. One thread at a time; reusable.
class FastWriter : public Writer {
 public:
  FastWriter();
  ~FastWriter() override;
  std::string write(const Value& root) override;
  // The same text written into `document`, replacing what it held and
  // keeping its buffer.
  void write(const Value& root, std::string& document);

 private:
  void writeValue(const Value& value);

  std::string document_;
};

}  // namespace Json

#endif  // JSON_FASTWRITER_H_
