// Shortening of table, view, index and column names that reach a database's
// identifier limit: a prefix of the name followed by a hash of the whole
// name. The hash is taken over UTF-16 code units so that the same name gives
// the same result on every platform.
#ifndef KOBDB_SRC_NAMETRUNCATION_H_
#define KOBDB_SRC_NAMETRUNCATION_H_

#include <cstdint>
#include <string>

namespace kobdb {

// How a database measures the length of an identifier.
enum class NameMeasure { Utf16Units, Utf8Bytes };

// The length of name in the measure.
std::size_t IdentifierLength(const std::wstring& name, NameMeasure measure);

// 64-bit FNV-1a over the name's UTF-16 code units, each taken as two bytes in
// little-endian order.
std::uint64_t NameHash(const std::wstring& name);

// name unchanged when its length in `measure` is below limit; otherwise the
// longest prefix of whole characters whose length is at most limit - 9,
// followed by the low 32 bits of NameHash in lowercase hexadecimal without
// leading zeros. The result is always shorter than limit.
std::wstring TruncateIdentifier(const std::wstring& name, std::size_t limit, NameMeasure measure);

}  // namespace kobdb

#endif  // KOBDB_SRC_NAMETRUNCATION_H_
