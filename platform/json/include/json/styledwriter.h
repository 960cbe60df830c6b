// Json::StyledWriter: indented, human-readable JSON text for stored records,
// the configuration and Value::toStyledString.
#ifndef JSON_STYLEDWRITER_H_
#define JSON_STYLEDWRITER_H_

#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"

namespace Json {

// Objects with members open their own block, one member per line, indented by
// three blanks per level, with " : " between name and value. An array stays on
// one line ("[ 1, 2 ]") unless it holds a non-empty array or object, has 25 or
// more elements, or its one-line text would reach 74 characters. Comments are
// written where the value carries them. The text ends in one line feed.
// One thread at a time; reusable.
class StyledWriter : public Writer {
 public:
  StyledWriter();
  ~StyledWriter() override;
  std::string write(const Value& root) override;

 private:
  void writeValue(const Value& value);
  void writeArrayValue(const Value& value);
  bool isMultilineArray(const Value& value);
  void pushValue(const std::string& text);
  void writeIndent();
  void writeWithIndent(const std::string& text);
  void indent();
  void unindent();
  void writeCommentBeforeValue(const Value& value);
  void writeCommentAfterValueOnSameLine(const Value& value);

  std::vector<std::string> childValues_;
  std::string document_;
  std::string indentString_;
  int rightMargin_;
  int indentSize_;
  bool addChildValues_;
};

}  // namespace Json

#endif  // JSON_STYLEDWRITER_H_
