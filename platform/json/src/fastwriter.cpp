// Compact JSON text: no blanks, no comments, no trailing line break.
#include "json/fastwriter.h"

#include <log4cxx/logger.h>

#include "entrymap.h"
#include "scalartext.h"

namespace Json {

namespace {
// Turns a value tree into compact JSON text by walking it recursively, depth first: objects print
// their members in map order, arrays their elements by index, and every other kind goes through
// appendScalar. Both write overloads build into the member document_: one moves the finished text
// out, the other swaps in the caller's string so its capacity is reused. Non-finite numbers come
// out as null and are logged through the lazily made logger.
log4cxx::LoggerPtr logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Json.FastWriter");
  return instance;
}
}  // namespace

FastWriter::FastWriter() = default;
FastWriter::~FastWriter() = default;

std::string FastWriter::write(const Value& root) {
  document_.clear();
  writeValue(root);
  return std::move(document_);
}

void FastWriter::write(const Value& root, std::string& document) {
  // The caller's string becomes the buffer, so its capacity is reused; it is cleared before
  // writing.
  document_.swap(document);
  document_.clear();
  try {
    writeValue(root);
  } catch (...) {
    // On a throw the buffer goes back to the caller, holding whatever text was written so far,
    // before rethrowing.
    document_.swap(document);
    throw;
  }
  document_.swap(document);
}

void FastWriter::writeValue(const Value& value) {
  if (const EntryMap* members = ValueInternals::members(value)) {
    document_ += '{';
    bool first = true;
    for (const auto& entry : *members) {
      // The first flag puts a comma only between entries, never before the first one.
      if (!first) document_ += ',';
      first = false;
      appendQuoted(document_, entry.first.name());
      document_ += ':';
      writeValue(entry.second);
    }
    document_ += '}';
    return;
  }
  if (const EntryArray* elements = ValueInternals::elements(value)) {
    document_ += '[';
    bool first = true;
    for (std::size_t i = 0; i < elements->size(); ++i) {
      if (!first) document_ += ',';
      first = false;
      writeValue((*elements)[i]);
    }
    document_ += ']';
    return;
  }
  // appendScalar returns false only for an infinite or NaN number, which it has already written as
  // null.
  if (!appendScalar(document_, value)) {
    LOG4CXX_WARN(logger(), "non-finite number (" << nonFiniteName(value) << ") written as null");
  }
}

}  // namespace Json
