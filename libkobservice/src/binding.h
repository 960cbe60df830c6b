// Binding: one use of a shared database-layer object on a leased connection.
//
// The identifier and element-space objects are shared between category
// connections, pulls and commits; each is held by one thread from its
// BindDatabase to its UnbindDatabase (binding waits while another thread
// holds it). A Binding binds in its constructor and unbinds in its
// destructor, so every way out lets the object go. Bind per use, and never
// wait for anything else while an object is bound; where two are bound at
// once, the identifier comes before its element space.
#ifndef LIBKOBSERVICE_SRC_BINDING_H_
#define LIBKOBSERVICE_SRC_BINDING_H_

#include <memory>
#include <utility>

#include "kobdb/multidimensionalidentifier.h"

class Binding {
 public:
  Binding(MultiDimensionalIdentifier& object, std::shared_ptr<ApplicationDatabase> db)
      : object_(object) {
    object_.BindDatabase(std::move(db));
  }
  ~Binding() { object_.UnbindDatabase(); }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

 private:
  MultiDimensionalIdentifier& object_;
};

#endif  // LIBKOBSERVICE_SRC_BINDING_H_
