// The shape of a commit's change sets, checked before anything else reads
// them: the counts that every later reader takes on trust.
//
// The checks that follow (temporary numbers, stored values, the elements the
// values name) and the commit thread read one array of a change set by a
// position found in another: the tuple of value r at tuples[r * d ...], the
// number of label k at elementNumbers[k]. A peer sends these arrays with
// whatever lengths it likes; once they have passed here, every such position
// is inside its array.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_COMMITSHAPE_H_
#define LIBKOBSERVICE_SRC_CATEGORY_COMMITSHAPE_H_

#include <vector>

#include "category/categoryvcimpl.h"
#include "kobinterface/kobrecords.h"

// Refuses (RefuseCommit, 3080, naming the element space or identifier and
// the counts) the first change set, in order, where
// - an element list's labels and element numbers differ in number;
// - an element list gives labels to an integer range of the category (its
//   elements are plain numbers: no table takes labels);
// - an identifier with d indices sends tuple numbers that are not whole
//   tuples, or a number of tuples other than its number of values (the
//   values of the vector its value kind writes: doubleValues, intValues, or
//   stringValues for strings and dates); an identifier without indices
//   sends tuple numbers, or more than one value;
// - an identifier sends values in a vector its value kind does not write
//   (they would be dropped unwritten).
// `revision` and `isSnapshot` of the values take no part. Identifiers and
// element spaces the category connection does not know are left to the
// commit thread (3090, 3070), which reads nothing of them.
void RefuseMalformedChanges(const std::vector<kob::ChangeSet>& changeSets,
                            const CategoryVCImpl::IdentifierMap& identifiers,
                            const CategoryVCImpl::ElementSpaceMap& spaces);

#endif  // LIBKOBSERVICE_SRC_CATEGORY_COMMITSHAPE_H_
