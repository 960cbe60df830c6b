// Binding: one use of a shared database-layer object on a leased connection.
//
// The identifier and element-space objects are shared between category
// connections, pulls and commits; each is held by one thread from its
// BindDatabase to its UnbindDatabase (binding waits while another thread
// holds it). A Binding binds in its constructor and unbinds in its
// destructor, so every way out lets the object go. A Binding of an object
// its thread holds already (bound further out, on the same lease) leaves
// the object as it is, bound until the outer Binding goes.
//
// Order: an object is bound before the database work it is bound for, and
// never while its thread holds a transaction's locks of the database that a
// holder of the object may wait for: a pull waits for the database while it
// holds an element space (making its active-set table), so a commit binds
// the element spaces it labels, and a category creation the cached element
// spaces it may label, before the transaction begins, in name order, and
// holds them to its end. Otherwise bind per use, one object at a time; an
// identifier being made (not yet shared) binds its element range after
// itself.
#ifndef LIBKOBSERVICE_SRC_SUPPORT_BINDING_H_
#define LIBKOBSERVICE_SRC_SUPPORT_BINDING_H_

#include <memory>
#include <utility>

#include "kobdb/multidimensionalidentifier.h"

class Binding {
 public:
  Binding(MultiDimensionalIdentifier& object, std::shared_ptr<ApplicationDatabase> db)
      : object_(object), nested_(object.HeldByCallingThread()) {
    if (!nested_) object_.BindDatabase(std::move(db));
  }
  ~Binding() {
    if (!nested_) object_.UnbindDatabase();
  }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

 private:
  MultiDimensionalIdentifier& object_;
  const bool nested_;
};

#endif  // LIBKOBSERVICE_SRC_SUPPORT_BINDING_H_
