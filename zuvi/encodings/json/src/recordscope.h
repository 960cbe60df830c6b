// The scope of a nested record in the JSON cursors: while the record stores
// or loads itself, its member is the current value and its field-name table
// is on top of the stack; both are restored on every way out, also when the
// record throws.
#ifndef JSONENC_SRC_RECORDSCOPE_H_
#define JSONENC_SRC_RECORDSCOPE_H_

#include "jsonenc/packetcursors.h"

namespace JsonEncoding {

template <class V>  // Json::Value or const Json::Value
class RecordScope {
 public:
  RecordScope(V*& current, V& target, FieldNameStack& names, ZUVI::FieldNames table)
      : current_(current), saved_(current), names_(names) {
    names_.push(table);
    current_ = &target;
  }
  ~RecordScope() {
    names_.pop();
    current_ = saved_;
  }
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;

 private:
  V*& current_;
  V* saved_;
  FieldNameStack& names_;
};

}  // namespace JsonEncoding

#endif  // JSONENC_SRC_RECORDSCOPE_H_
