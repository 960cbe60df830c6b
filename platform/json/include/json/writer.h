// Json::Writer: the common face of the two writers that turn a value tree into
// JSON text.
#ifndef JSON_WRITER_H_
#define JSON_WRITER_H_

#include <string>

namespace Json {

class Value;

// Both writers print scalars, strings and members alike, so the reader gets
// the same tree back. Infinite and NaN floats and doubles, which have no JSON
// number, are written as null (and logged at WARN level by the writer).
class Writer {
 public:
  virtual ~Writer();
  // Resets the writer's state and returns the complete text for root.
  virtual std::string write(const Value& root) = 0;
};

}  // namespace Json

#endif  // JSON_WRITER_H_
