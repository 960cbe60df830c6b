// The parts of the packet inserter and extractor that every encoding shares:
// the key functions and the writing of served objects as object ids. The key
// function of IObject, whose id the inserter writes, lives here too.
#include "zuvi/exception.h"
#include "zuvi/object.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"

namespace ZUVI {

void IPacketInserter::insertObject(const int& index, IObject* object) {
  if (object == nullptr) {
    insertInt(index, 0);
    return;
  }
  const int id = object->getId();
  if (id == 0) {
    throw InvalidUseException(
        "(skeleton) object has not been activated prior to inserting into the packet", true);
  }
  insertInt(index, id);
}

IObject::~IObject() {}

IPacketInserter::~IPacketInserter() {}

IPacketExtractor::~IPacketExtractor() {}

}  // namespace ZUVI
