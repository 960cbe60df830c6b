// ZUVI::IRecord: a structured value that travels on the wire.
//
// A record writes its fields into a packet inserter and reads them back from
// a packet extractor, always in declaration order and addressed by their
// index into its field-name table:
//   store: pushFieldNames(fieldNames()), one insert per field with indices
//          0, 1, 2, ..., popFieldNames();
//   load:  the same walk with the matching extract operations.
// A nested record field uses insertRecord/extractRecord (the nested record
// pushes and pops its own table); a sequence of records is written as
// beginRecordSequence(index, count) followed by one nextRecord per element,
// and read by beginRecordSequence, resizing the container to the count read
// and one nextRecord per element.
//
// Records are plain values owned by whoever declares them; they are never
// deleted through this interface.
#ifndef ZUVI_RECORD_H_
#define ZUVI_RECORD_H_

namespace ZUVI {

class IPacketInserter;
class IPacketExtractor;

// A field-name table: pointers to zero-terminated names in field order,
// closed by an empty name (""). Tables are static data; cursors keep
// pointers to them and never copy or free them.
using FieldNames = const char* const*;

class IRecord {
 public:
  virtual void load(IPacketExtractor& extractor) = 0;
  virtual void store(IPacketInserter& inserter) const = 0;
  virtual FieldNames fieldNames() const = 0;

 protected:
  // Not virtual: records are values, never deleted through IRecord.
  ~IRecord() = default;
};

}  // namespace ZUVI

#endif  // ZUVI_RECORD_H_
