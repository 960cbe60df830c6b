// Compact JSON text: no blanks, no comments, no trailing line break.
#include "json/fastwriter.h"

#include <log4cxx/logger.h>

#include "entrymap.h"
#include "scalartext.h"

namespace Json {

namespace {
log4cxx::LoggerPtr logger() {
  // The function-local static is looked up once, on first use, and its initialisation is
  // thread-safe under C++11.
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Json.FastWriter");
  return instance;
}
}  // namespace

FastWriter::FastWriter() = default;
FastWriter::~FastWriter() = default;

std::string FastWriter::write(const Value& root) {
  // Clearing first lets one writer be reused; the move hands the text over without a copy, and the
  // next call clears whatever the moved-from string holds.
  document_.clear();
  writeValue(root);
  return std::move(document_);
}

void FastWriter::writeValue(const Value& value) {
  const EntryMap* entries = ValueInternals::entries(value);
  if (entries == nullptr) {
    // appendScalar returns false for a non-finite number, which it writes as null; writing goes on
    // after the warning.
    if (!appendScalar(document_, value)) {
      LOG4CXX_WARN(logger(), "non-finite number (" << nonFiniteName(value) << ") written as null");
    }
    return;
  }
  if (value.type() == objectValue) {
    document_ += '{';
    bool first = true;
    for (const auto& entry : *entries) {
      if (!first) document_ += ',';
      first = false;
      // Entries come in EntryKeyLess order, so member names are written sorted byte by byte, not
      // in insertion order.
      appendQuoted(document_, entry.first.name());
      document_ += ':';
      writeValue(entry.second);
    }
    document_ += '}';
    return;
  }
  // Arrays are sparse: indexes without an entry are written as null.
  document_ += '[';
  ArrayIndex next = 0;
  for (const auto& entry : *entries) {
    // For entries at indexes 1 and 3: "null" fills index 0, then ",v1", then ",null" fills index
    // 2, then ",v3", giving [null,v1,null,v3].
    for (; next < entry.first.index(); ++next) document_ += next == 0 ? "null" : ",null";
    // The comma separates this value from whatever was written before it; index 0 needs none.
    if (next > 0) document_ += ',';
    writeValue(entry.second);
    ++next;
  }
  document_ += ']';
}

}  // namespace Json
