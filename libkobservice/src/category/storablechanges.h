// The check, before a commit thread starts, that every label and value of a
// commit is one that every database stores alike (kobdb/storedvalues.h): no
// label longer than 128 UTF-16 code units, no string value longer than
// 65535 bytes of UTF-8, no NaN or infinite double. A commit holding one is
// refused as a whole, with the same error on every database, instead of
// failing on one database and being written on another.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_STORABLECHANGES_H_
#define LIBKOBSERVICE_SRC_CATEGORY_STORABLECHANGES_H_

#include <vector>

#include "category/categoryvcimpl.h"
#include "kobinterface/kobrecords.h"

// Refuses (RefuseCommit, 3080) with "Aborting commit: element space <name>:
// the label ..." or "Aborting commit: identifier <name>: the value ... at
// tuple (...) ..." for the first label or value that not every database
// stores, the tuple as the client sent it. The values of an identifier are
// read by the kind of the category connection's identifier of that name;
// identifiers it does not know are left to the commit thread (3090).
void RefuseUnstorableChanges(const std::vector<kob::ChangeSet>& changeSets,
                             const CategoryVCImpl::IdentifierMap& identifiers);

#endif  // LIBKOBSERVICE_SRC_CATEGORY_STORABLECHANGES_H_
