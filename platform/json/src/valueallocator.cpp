// The default value allocator and the process-wide allocator pointer.
#include "json/valueallocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/largeblocks.h"

namespace Json {

ValueAllocator::~ValueAllocator() = default;
DefaultValueAllocator::~DefaultValueAllocator() = default;

char* DefaultValueAllocator::makeMemberName(const char* memberName) {
  return duplicateStringValue(memberName);
}

void DefaultValueAllocator::releaseMemberName(char* memberName) { releaseStringValue(memberName); }

char* DefaultValueAllocator::duplicateStringValue(const char* value, std::size_t length) {
  if (length == kZeroTerminated) length = std::strlen(value);
  char* copy = static_cast<char*>(Common::LargeBlocks::take(length + 1));
  if (value != nullptr && length > 0) std::memcpy(copy, value, length);
  copy[length] = '\0';
  return copy;
}

void DefaultValueAllocator::releaseStringValue(char* value) {
  Common::LargeBlocks::give(value);  // kept for the next large text, or freed
}

ValueAllocator*& valueAllocator() {
  // Never destroyed: values in static storage may outlive every destructor
  // that runs at exit.
  static ValueAllocator* allocator = new DefaultValueAllocator;
  return allocator;
}

namespace {
// Makes the allocator during static initialisation, before any value exists.
[[maybe_unused]] const ValueAllocator* const initialAllocator = valueAllocator();
}  // namespace

}  // namespace Json
