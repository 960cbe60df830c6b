// The field-name stack shared by the JSON inserter and extractor.
#include "jsonenc/exception.h"
#include "jsonenc/packetcursors.h"

namespace JsonEncoding {

const char* FieldNameStack::name(int index) const {
  if (tables_.empty()) throw InternalException("field access without a field-name table");
  const ZUVI::FieldNames table = tables_.back();
  if (index < 0) throw InternalException("negative field index");
  // Tables are short and end with the empty name: check the index against it.
  for (int i = 0; i < index; ++i) {
    if (table[i][0] == '\0') throw InternalException("field index beyond the field-name table");
  }
  if (table[index][0] == '\0') throw InternalException("field index beyond the field-name table");
  return table[index];
}

}  // namespace JsonEncoding
