// Indented JSON text with comments, ending in one line feed.
#include "json/styledwriter.h"

#include <log4cxx/logger.h>

#include "entrymap.h"
#include "scalartext.h"

namespace Json {

namespace {

log4cxx::LoggerPtr logger() {
  // The logger is looked up once and shared by every call.
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Json.StyledWriter");
  return instance;
}

// Turns "\r\n" and a lone '\r' into '\n'.
std::string normalizeEol(const std::string& text) {
  // For "a\r\nb\rc" the result is "a\nb\nc".
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      normalized += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    normalized += '\n';
  }
  return normalized;
}

// True only for an object with members or an array with elements, which forces its parent array
// onto several lines.
bool hasEntries(const Value& value) {
  const EntryMap* members = ValueInternals::members(value);
  const EntryArray* elements = ValueInternals::elements(value);
  return (members != nullptr && !members->empty()) || (elements != nullptr && !elements->empty());
}

}  // namespace

// Margin 74 and indent 3 spaces; addChildValues_ switches pushValue to collecting element texts.
StyledWriter::StyledWriter() : rightMargin_(74), indentSize_(3), addChildValues_(false) {}
StyledWriter::~StyledWriter() = default;

// Every field is reset first, so one writer can be reused; document_ is moved out and cleared
// again by the next call.
std::string StyledWriter::write(const Value& root) {
  document_.clear();
  indentString_.clear();
  addChildValues_ = false;
  writeCommentBeforeValue(root);
  writeValue(root);
  writeCommentAfterValueOnSameLine(root);
  document_ += '\n';
  return std::move(document_);
}

void StyledWriter::writeValue(const Value& value) {
  switch (value.type()) {
    case arrayValue: writeArrayValue(value); return;
    case objectValue: {
      const EntryMap& members = *ValueInternals::members(value);
      if (members.empty()) {
        pushValue("{}");
        return;
      }
      writeWithIndent("{");
      indent();
      for (auto it = members.begin(); it != members.end();) {
        const Value& child = it->second;
        writeCommentBeforeValue(child);
        std::string name;
        appendQuoted(name, it->first.name());
        writeWithIndent(name);
        document_ += " : ";
        writeValue(child);
        // The comma is written before the member's same-line comment, so the comment follows it.
        if (++it != members.end()) document_ += ',';
        writeCommentAfterValueOnSameLine(child);
      }
      unindent();
      writeWithIndent("}");
      return;
    }
    default: {
      std::string text;
      // A non-finite number is written as null and logged by name.
      if (!appendScalar(text, value)) {
        LOG4CXX_WARN(logger(),
                     "non-finite number (" << nonFiniteName(value) << ") written as null");
      }
      pushValue(text);
      return;
    }
  }
}

void StyledWriter::writeArrayValue(const Value& value) {
  const std::size_t size = value.size();
  if (size == 0) {
    pushValue("[]");
    return;
  }
  // isMultilineArray must run first: it fills childValues_ that both layouts below read.
  if (!isMultilineArray(value)) {
    document_ += "[ ";
    for (std::size_t index = 0; index < size; ++index) {
      if (index > 0) document_ += ", ";
      document_ += childValues_[index];
    }
    document_ += " ]";
    return;
  }
  writeWithIndent("[");
  indent();
  // childValues_ is filled only when the array was measured; then no element has entries, so
  // writing them never re-enters isMultilineArray and the texts stay intact.
  const bool hasChildValues = !childValues_.empty();
  for (std::size_t index = 0; index < size; ++index) {
    const Value& child = value[index];
    writeCommentBeforeValue(child);
    if (hasChildValues) {
      writeWithIndent(childValues_[index]);
    } else {
      writeIndent();
      writeValue(child);
    }
    if (index + 1 < size) document_ += ',';
    writeCommentAfterValueOnSameLine(child);
  }
  unindent();
  writeWithIndent("]");
}

// Several lines when the array is long (3 characters per element reach the
// margin), holds a non-empty array or object, or its one-line text
// "[ a, b ]" would reach the margin. Leaves the element texts in childValues_
// when it measured them.
bool StyledWriter::isMultilineArray(const Value& value) {
  const std::size_t size = value.size();
  childValues_.clear();
  // 25 elements give 75, reaching the margin of 74 without measuring.
  if (size * 3 >= static_cast<std::size_t>(rightMargin_)) return true;
  for (std::size_t index = 0; index < size; ++index) {
    if (hasEntries(value[index])) return true;
  }
  childValues_.reserve(size);
  addChildValues_ = true;
  // "[ a, b ]" has 2 bytes for "[ ", 2 for " ]" and 2 per ", ": 2 * size + 2 plus the element
  // texts, so two elements of 3 bytes take 12.
  std::size_t lineLength = 2 * size + 2;
  for (std::size_t index = 0; index < size; ++index) {
    writeValue(value[index]);
    lineLength += childValues_[index].size();
  }
  addChildValues_ = false;
  return lineLength >= static_cast<std::size_t>(rightMargin_);
}

void StyledWriter::pushValue(const std::string& text) {
  if (addChildValues_) {
    childValues_.push_back(text);
  } else {
    document_ += text;
  }
}

void StyledWriter::writeIndent() {
  if (!document_.empty()) {
    const char last = document_.back();
    // Skipping when the text ends in a space keeps a nested '{' or '[' on its member's line after
    // " : ".
    if (last == ' ') return;  // already indented, after " : "
    if (last != '\n') document_ += '\n';
  }
  document_ += indentString_;
}

void StyledWriter::writeWithIndent(const std::string& text) {
  writeIndent();
  document_ += text;
}

void StyledWriter::indent() { indentString_.append(static_cast<std::size_t>(indentSize_), ' '); }

void StyledWriter::unindent() {
  // Undoes one indent(); calls must stay paired.
  indentString_.resize(indentString_.size() - static_cast<std::size_t>(indentSize_));
}

void StyledWriter::writeCommentBeforeValue(const Value& value) {
  if (!value.hasComment(commentBefore)) return;
  document_ += normalizeEol(value.getComment(commentBefore));
  document_ += '\n';
}

void StyledWriter::writeCommentAfterValueOnSameLine(const Value& value) {
  if (value.hasComment(commentAfterOnSameLine)) {
    document_ += ' ';
    document_ += normalizeEol(value.getComment(commentAfterOnSameLine));
  }
  // An after-comment goes on its own line after the value, followed by a line feed.
  if (value.hasComment(commentAfter)) {
    document_ += '\n';
    document_ += normalizeEol(value.getComment(commentAfter));
    document_ += '\n';
  }
}

}  // namespace Json
