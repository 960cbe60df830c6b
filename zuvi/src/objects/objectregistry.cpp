// ZUVI::ObjectRegistry: object ids, activation records and their messages.
#include "objects/objectregistry.h"

#include <sstream>
#include <utility>

#include <log4cxx/logger.h>

#include "zuvi/exception.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.ObjectRegistry");
  return instance;
}

// "' activated from " file "(" line ")": the tail of the registry's texts.
std::string activatedFromText(const ActivatedSkeleton& record) {
  std::ostringstream text;
  text << "' activated from " << record.activatedFrom << "(" << record.line << ")";
  return text.str();
}

// Runs before the lock is taken; operation names the caller, so Unregister with null throws
// "ObjectRegistry::Unregister: argument 'hostedObject' should not be null".
void requireSkeleton(const ISkeletonObject* hostedObject, const char* operation) {
  if (hostedObject == nullptr) {
    std::string message = std::string("ObjectRegistry::") + operation +
                          ": argument 'hostedObject' should not be null";
    throw InvalidUseException(message.c_str(), true);
  }
}

}  // namespace

ServingPool::~ServingPool() = default;

std::string ActivatedSkeleton::toString() const {
  std::ostringstream text;
  text << "'" << name << "'(" << objectId << ")";
  // line starts at -1 and a caller may pass 0, so such a record prints only name and id: name IFoo
  // with id 3 gives "'IFoo'(3)".
  if (line > 0) text << ", activated from " << activatedFrom << "(" << line << ")";
  return text.str();
}

ObjectRegistry::ObjectRegistry(ICore* owner) : core(owner), lastObjectId(0) {}

ObjectRegistry::~ObjectRegistry() {
  // Declared before the guard, so the skeletons and pools are released after
  // the lock: their destructors may reach back into the library.
  std::map<int, ActivatedSkeleton> remaining;
  Common::ScopedLock guard(lock);
  // With nothing registered there is no warning, and remaining stays empty.
  if (skeletons.empty()) return;
  LOG4CXX_WARN(logger(), "while terminating the following " << skeletons.size()
                                                            << " HostedObjects(s) were active:");
  for (const auto& entry : skeletons) {
    const ActivatedSkeleton& record = entry.second;
    LOG4CXX_WARN(logger(), "still active: '" << record.objectId << "' and name '" << record.name
                                             << activatedFromText(record));
  }
  // The swap empties skeletons under the lock; the records, with their skeleton and pool
  // references, are destroyed with remaining after guard unlocks.
  remaining.swap(skeletons);
}

void ObjectRegistry::Register(ISkeletonObject* hostedObject, ServingPool* pool,
                              const char* file, int line) {
  requireSkeleton(hostedObject, "Register");
  Common::ScopedLock guard(lock);
  LOG4CXX_TRACE(logger(), "Register('" << static_cast<const void*>(hostedObject) << "')");
  // Tested before the counter moves, so a refused skeleton uses up no id.
  if (hostedObject->getId() != 0) {
    throw InvalidUseException("ObjectRegistry::Register: 'hostedObject' was already registered",
                              true);
  }
  // Ids start at 1. The counter has already moved when Register_nolock refuses an id taken through
  // the fixed-id overload, so that number is skipped, not tried again.
  const int objectId = ++lastObjectId;
  Register_nolock(objectId, hostedObject, pool, file, line);
}

void ObjectRegistry::Register(const int& objectId, ISkeletonObject* hostedObject,
                              ServingPool* pool, const char* file, int line) {
  requireSkeleton(hostedObject, "Register");
  // The same lock as the counting overload, so a fixed id and a counted one cannot both pass the
  // free-id check in Register_nolock.
  Common::ScopedLock guard(lock);
  LOG4CXX_TRACE(logger(),
                "Register(" << objectId << "," << static_cast<const void*>(hostedObject) << ")");
  Register_nolock(objectId, hostedObject, pool, file, line);
}

void ObjectRegistry::Register_nolock(const int& objectId, ISkeletonObject* hostedObject,
                                     ServingPool* pool, const char* file, int line) {
  // Checked before activate, so a refused id leaves the skeleton as it was and the existing record
  // unchanged.
  auto existing = skeletons.find(objectId);
  if (existing != skeletons.end()) {
    const ActivatedSkeleton& record = existing->second;
    std::ostringstream message;
    message << "object with id'" << record.objectId << "' and name '" << record.name
            << "' was already activated from " << record.activatedFrom << "(" << record.line << ")";
    throw InvalidUseException(message.str().c_str(), true);
  }
  // The skeleton gets its id and core first; if activate throws, no record is added.
  hostedObject->activate(objectId, core.get());
  ActivatedSkeleton record;
  record.objectId = objectId;
  record.name = hostedObject->getInterfaceName();
  // A null file is kept as empty text.
  record.activatedFrom = file != nullptr ? file : "";
  record.line = line;
  record.skeleton = hostedObject;
  record.pool = pool;
  LOG4CXX_DEBUG(logger(), "registering object with objectId='" << objectId << "' and name '"
                                                               << record.name
                                                               << activatedFromText(record));
  // emplace never replaces a record, and the id was found free under this same lock.
  skeletons.emplace(objectId, std::move(record));
}

void ObjectRegistry::Unregister(ISkeletonObject* hostedObject) {
  requireSkeleton(hostedObject, "Unregister");
  ActivatedSkeleton removed;  // released after the lock, like the destructor's
  Common::ScopedLock guard(lock);
  LOG4CXX_TRACE(logger(), "Unregister(" << hostedObject->getId() << ")");
  // The id alone does not say the object is this registry's: another
  // core's object may have the same id.
  auto found = skeletons.find(hostedObject->getId());
  if (found == skeletons.end() || found->second.skeleton.get() != hostedObject) {
    throw InvalidUseException("ObjectRegistry::Unregister: 'objID' does not exist in map", true);
  }
  removed = std::move(found->second);
  skeletons.erase(found);
}

bool ObjectRegistry::getActivatedSkeleton(const int& objectId, ActivatedSkeleton& out) const {
  // Traced before the lock is taken. out receives a copy that shares the skeleton and pool
  // references, so they stay valid after a later Unregister.
  LOG4CXX_TRACE(logger(), "getActivatedSkeleton(" << objectId << ")");
  Common::ScopedLock guard(lock);
  auto found = skeletons.find(objectId);
  if (found == skeletons.end()) return false;
  out = found->second;
  return true;
}

}  // namespace ZUVI
