// Opening a category: CreateCategory creates a category, or replaces the
// content of an existing one, in one transaction (on MySQL, where each
// table made commits what came before it, in several, under a lock that
// spans them, and, updating a category, under a lock of that category
// which its commits ask about: see commitworker.cpp), run again when it
// loses to a concurrent one; whether the
// category exists is decided inside the writing transaction, so that of
// two declarations of a new category at once, in any processes, one
// creates it and the other updates it; ConnectToCategory checks
// the client's declarations against the stored category and writes nothing.
// Both give the client a category connection that knows the category's
// element spaces and identifiers, is activated in the core, subscribed to the
// category and, when the client passed a callback, watched by heartbeats.
//
// Element spaces come from the database's element-space cache when it has
// them. A connection reads a stored one the cache lacks once for every
// connection that asks for it at once (ElementSpaceCache::Read): the first
// reads it and publishes it as soon as it is read, the others wait for that
// reading without a database connection. A creation makes its own, inside
// its transaction, private to it until its work stands (the commit) and
// only then published; the containing categories a call links are
// published when its work stands. A creation that fails publishes nothing,
// and the cached element spaces whose labels it added to forget them again
// once the transaction has rolled back.
//
// Lock order: the application database's category-creation lock (a
// creation), then a pooled database connection, then the bindings of
// element-space objects (in name order), then the cache's lock, a leaf. A
// creation never waits for a reading; a connection waits for one holding
// none of these.
//
// An element space is either an integer index or labelled, for every
// category: a declaration of the other kind than the cached or stored one
// (its tables; an integer index has none but is named by stored
// definitions) is refused, so that no category changes another's element
// space.
//
// Declarations that could only end in tables shared by two element spaces or
// in a table with two columns of one name are refused before any database
// work: element spaces whose names sanitise alike ("a:b" and "a_b"), and two
// indices of one identifier with one column name (both named after their
// element spaces get column "i").
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appdb/applicationdatabaseref.h"
#include "appdb/applicationdbimpl.h"
#include "appdb/conflictretry.h"
#include "appdb/operationfailure.h"
#include "appdb/transactionguard.h"
#include "category/categoryvcimpl.h"
#include "category/heartbeatresponder.h"
#include "common/logtext.h"
#include "kobdb/conflictbackoff.h"
#include "kobinterface/errorcodes.h"
#include "support/binding.h"
#include "zuvi/exception.h"

using applicationdb::Logger;
using applicationdb::Refuse;
using applicationdb::RefuseWithDatabaseText;

using rights::kCreateCategoryRight;
using rights::kDeleteCategoryRight;
using rights::kReadCategoryRight;
using rights::kSystemBranch;
using rights::kSystemCategory;

namespace {

// The code of a verification result r below 1 (0 a database error, -5 no
// matching table): `base` - r, so 2140 and 2145 for an element space, 2150
// and 2155 for an identifier.
kob::error::Code VerificationFailure(kob::error::Code base, int result) {
  return static_cast<kob::error::Code>(base - result);
}

// The declared identifiers as the database layer takes them.
struct Declarations {
  ElementSpaceSet spaces;
  std::vector<std::vector<IndexDomain>> domains;  // per identifier
  std::vector<int> kinds;                         // per identifier
};

// Builds the declarations; refuses with spaceCode when two element spaces
// would share tables, with identifierCode when two indices of one
// identifier would share a column.
Declarations Declare(const std::vector<kob::Identifier>& identifiers, bool trace,
                     kob::error::Code spaceCode, kob::error::Code identifierCode) {
  Declarations declared;
  std::map<std::wstring, std::wstring> spaceOfTable;  // sanitised name -> first element space
  const auto claim = [&](const std::wstring& space) {
    const auto [first, isNew] = spaceOfTable.emplace(ApplicationDBImpl::SanitizeName(space), space);
    if (!isNew && first->second != space)
      Refuse(spaceCode, L"Element spaces " + first->second + L" and " + space +
                            L" would share the tables named " + first->first);
  };
  for (const kob::Identifier& identifier : identifiers) {
    if (trace)
      LOG4CXX_TRACE(Logger(), L"Analyzing identifier " << Common::logText(identifier.name)
                                                       << L" with order " << identifier.order);
    for (const kob::SetDomain& index : identifier.indices) claim(index.elementSpace);
    if (!identifier.elementRange.name.empty()) claim(identifier.elementRange.elementSpace);
    std::vector<IndexDomain> domains;
    int kind = MultiDimensionalIdentifier::kDouble;
    ApplicationDBImpl::BuildSetDomains(identifier, declared.spaces, domains, kind);
    std::map<std::wstring, std::wstring> indexOfColumn;
    for (std::size_t k = 0; k < domains.size(); ++k) {
      const auto [first, isNew] =
          indexOfColumn.emplace(domains[k].columnName, identifier.indices[k].name);
      if (!isNew)
        Refuse(identifierCode, L"Indices " + first->second + L" and " + identifier.indices[k].name +
                                   L" of identifier " + identifier.name +
                                   L" would share the column " + first->first);
    }
    declared.domains.push_back(std::move(domains));
    declared.kinds.push_back(kind);
  }
  return declared;
}

// What one CreateCategory or ConnectToCategory made, used and linked: the
// element spaces a creation made, and the links, are published when its
// work stands (a connection's readings as soon as they are read); cached
// element spaces a creation added labels to forget them when it fails.
class Opening {
 public:
  // `leaseAgain` leases a connection of the database's pool (a connection
  // lets go of `lease` while it waits for another's reading of an element
  // space, and takes one again after).
  Opening(ElementSpaceCache& cache, CategoryVCImpl& categoryConnection,
          ApplicationDatabaseRef& lease, bool creating,
          std::function<std::shared_ptr<ApplicationDatabase>()> leaseAgain = nullptr)
      : cache_(cache),
        connection_(categoryConnection),
        lease_(lease),
        creating_(creating),
        leaseAgain_(std::move(leaseAgain)) {}

  // Enters every element space of the set in the category connection,
  // from the cache or made: created (2110) or verified (2140 - result). A
  // declaration of the other kind than the element space has, cached or
  // stored, is refused (2110, 2145).
  void ElementSpaces(const ElementSpaceSet& spaces, int revision) {
    for (const IndexDomain& entry : spaces) {
      const std::wstring& name = entry.name;
      std::shared_ptr<SetIdentifier> space = cache_.Find(name);
      if (!space && creating_) {
        space = Make(name, entry, revision);
        made_.push_back(space);
      } else if (!space) {
        space = Stored(name, entry, revision);
      }
      if (space->isInteger != (entry.isInteger != 0)) RefuseKind(name, space->isInteger);
      connection_.ElementSpaces()[name] = space;
    }
    std::wstring detected = L"Element spaces detected:";
    for (const auto& space : connection_.ElementSpaces())
      detected += L" " + Common::logText(space.first);
    if (!connection_.ElementSpaces().empty()) LOG4CXX_DEBUG(Logger(), detected);
  }

  // Makes the identifier object of a declaration (unbound), its index
  // domains resolved to the tables of the category's element spaces.
  std::shared_ptr<MultiDimensionalIdentifier> Identifier(const kob::Identifier& declared,
                                                         std::vector<IndexDomain> domains,
                                                         int kind) {
    for (IndexDomain& domain : domains)
      domain.resolvedElementSpace = SpaceOf(domain.elementSpace).tableBaseName;
    IndexDomain range(declared.elementRange);
    // Creating, the range is resolved here; connecting, the stored
    // definition resolves it.
    if (creating_ && !declared.elementRange.elementSpace.empty()) {
      const auto found = connection_.ElementSpaces().find(declared.elementRange.elementSpace);
      if (found != connection_.ElementSpaces().end())
        range.resolvedElementSpace = found->second->tableBaseName;
    }
    return std::make_shared<MultiDimensionalIdentifier>(declared.name, declared.alternateName,
                                                        domains, kind, range, declared.defaultValue,
                                                        declared.order, declared.isRootSet);
  }

  // Numbers the default value of an element-valued identifier (bound by the
  // caller) in its element range; refuses with `code`.
  void ResolveDefaultValue(MultiDimensionalIdentifier& identifier, const kob::Identifier& declared,
                           int revision, kob::error::Code code) {
    if (declared.elementRange.name.empty() || declared.elementRange.isInteger) return;
    const std::shared_ptr<SetIdentifier>& range =
        connection_.ElementSpaces().at(declared.elementRange.elementSpace);
    Binding bound(*range, lease_.Get());
    if (!IsMade(range)) labelled_.insert(range);
    if (!identifier.ResolveDefaultValue(revision, range.get()))
      RefuseWithDatabaseText(code, *lease_,
                             L"Cannot number the default value of identifier " + declared.name);
  }

  // A root set links the element space of its own name to the category.
  void LinkRootSet(const kob::Identifier& declared) {
    if (!declared.isRootSet) return;
    LOG4CXX_TRACE(Logger(), L"Linking element space "
                                << Common::logText(declared.name) << L" to category "
                                << Common::logText(connection_.CategoryName()));
    rootLinks_.insert(declared.name);
  }

  // Links the element spaces of the category that belong to no category
  // yet; returns them.
  std::vector<std::shared_ptr<SetIdentifier>> LinkUncontained() {
    std::vector<std::shared_ptr<SetIdentifier>> linked;
    for (const auto& [name, space] : connection_.ElementSpaces()) {
      if (space->isInteger || rootLinks_.count(name) || !cache_.ContainingCategory(name).empty())
        continue;
      LOG4CXX_TRACE(Logger(), L"Setting containing category of uncontained element space "
                                  << Common::logText(name) << L" to current category");
      uncontainedLinks_.insert(name);
      linked.push_back(space);
    }
    return linked;
  }

  // The work stands: the made element spaces enter the cache (the category
  // connection takes the cached object where another call was first), then
  // the links.
  void Publish() {
    for (const std::shared_ptr<SetIdentifier>& space : made_)
      connection_.ElementSpaces()[space->name] = cache_.Publish(space->name, space);
    for (const std::wstring& name : rootLinks_)
      cache_.Link(name, connection_.CategoryName(), false);
    for (const std::wstring& name : uncontainedLinks_)
      cache_.Link(name, connection_.CategoryName(), true);
  }

  // The work failed and its transaction has rolled back.
  void Undo() {
    for (const std::shared_ptr<SetIdentifier>& space : labelled_) space->DiscardUncommittedLabels();
  }

 private:
  // A stored element space, connecting: read by this opening or by another
  // one that reads it at once, and published.
  std::shared_ptr<SetIdentifier> Stored(const std::wstring& name, const IndexDomain& entry,
                                        int revision) {
    return cache_.Read(
        name, [&] { return Make(name, entry, revision); },
        [&] {
          LOG4CXX_DEBUG(Logger(), L"Waiting for element space "
                                      << Common::logText(name) << L", which another opening reads");
          lease_.Release();
        },
        [&] { lease_.Hold(leaseAgain_()); });
  }

  // Makes the element space: created (creating) or verified, its labels read.
  std::shared_ptr<SetIdentifier> Make(const std::wstring& name, const IndexDomain& entry,
                                      int revision) {
    LOG4CXX_TRACE(Logger(), (creating_ ? L"Adding element space " : L"Verifying element space ")
                                << Common::logText(name));
    auto space = std::make_shared<SetIdentifier>(name, entry.alternateESName, entry.isInteger != 0);
    if (space->isInteger) {
      // Its labels would vanish from every category that has them.
      if (HasTables(name, entry)) RefuseKind(name, false);
      space->tableBaseName = name;
      return space;
    }
    Binding bound(*space, lease_.Get());
    if (creating_) {
      // Tables made under an integer index's name would turn it into
      // labels for the identifiers that index it.
      if (!HasTables(*space) && IsIntegerIndex(name)) RefuseKind(name, true);
      space->CreateNSDBTables();
      if (!space->CreateDBTables(revision))
        RefuseWithDatabaseText(kob::error::kElementSpaceNotCreated, *lease_,
                               L"Cannot create the tables of element space " + name);
    } else {
      const int result = space->FindDBTable();
      if (result < 1)
        RefuseWithDatabaseText(VerificationFailure(kob::error::kElementSpaceUnverified, result),
                               *lease_, L"Cannot verify element space " + name);
    }
    try {
      space->ExtendMapping();
    } catch (const dbkit::Exception& e) {
      // The kit's text is the database's: the log gets it, the client the
      // step's code.
      lease_->setDatabaseErrorMessage(e.fullText());
      RefuseWithDatabaseText(
          creating_ ? kob::error::kElementSpaceNotCreated : kob::error::kElementSpaceUnverified,
          *lease_, L"Cannot read the labels of element space " + name);
    }
    return space;
  }

  // Whether the labelled element space `space` (bound) has tables stored.
  bool HasTables(SetIdentifier& space) {
    const int found = space.FindDBTable();
    if (found == 0)
      RefuseWithDatabaseText(
          creating_ ? kob::error::kElementSpaceNotCreated : kob::error::kElementSpaceUnverified,
          *lease_, L"Cannot verify element space " + space.name);
    if (found < 0) lease_->getErrorMessage();  // none: not an error here
    return found > 0;
  }
  bool HasTables(const std::wstring& name, const IndexDomain& entry) {
    SetIdentifier labelled(name, entry.alternateESName, false);
    Binding bound(labelled, lease_.Get());
    return HasTables(labelled);
  }

  // Whether a stored definition indexes the element space `name`, which has
  // no tables: then it is an integer index.
  bool IsIntegerIndex(const std::wstring& name) {
    bool named = false;
    if (!lease_->ElementSpaceNamed({name, ApplicationDBImpl::SanitizeName(name)}, named))
      RefuseWithDatabaseText(kob::error::kElementSpaceNotCreated, *lease_,
                             L"Cannot verify element space " + name);
    return named;
  }

  [[noreturn]] void RefuseKind(const std::wstring& name, bool isInteger) const {
    Refuse(creating_ ? kob::error::kElementSpaceNotCreated : kob::error::kElementSpaceMismatch,
           isInteger ? L"Element space " + name +
                           L" is an integer index and cannot be declared "
                           L"with labels"
                     : L"Element space " + name +
                           L" holds labels and cannot be declared as an "
                           L"integer index");
  }

  const SetIdentifier& SpaceOf(const std::wstring& name) const {
    return *connection_.ElementSpaces().at(name);
  }

  bool IsMade(const std::shared_ptr<SetIdentifier>& space) const {
    for (const auto& made : made_)
      if (made == space) return true;
    return false;
  }

  ElementSpaceCache& cache_;
  CategoryVCImpl& connection_;
  ApplicationDatabaseRef& lease_;
  const bool creating_;
  const std::function<std::shared_ptr<ApplicationDatabase>()> leaseAgain_;
  std::vector<std::shared_ptr<SetIdentifier>> made_;   // creating: private until Publish
  std::set<std::shared_ptr<SetIdentifier>> labelled_;  // cached ones that got labels
  std::set<std::wstring> rootLinks_;
  std::set<std::wstring> uncontainedLinks_;
};

// The application database's category lock (ClaimCategoryCreation) on a
// lease's connection, from the first Claim until the object goes, and the
// declaration lock of the category a re-declaration updates
// (ClaimCategoryDeclaration), from ClaimDeclaration until then; the object
// goes before the lease and lets go of the declaration lock first. A
// connection whose release failed may hold a lock still and is discarded, so
// that its session ends.
class CreationLock {
 public:
  explicit CreationLock(ApplicationDatabaseRef& lease) : lease_(lease) {}
  ~CreationLock() {
    if (!lease_) return;
    if (declared_ != 0 && !lease_->ReleaseCategoryDeclaration(declared_))
      Unreleased(L"declaration");
    if (held_ && !lease_->ReleaseCategoryCreation()) Unreleased(L"category");
  }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;

  // Takes the lock unless held, waiting for a creation of another
  // connection as long as ConflictBackoff gives work that lost to one;
  // refuses with kCategoryNotWritten (a wait that ran out counts as a
  // conflict, and the attempt may run again).
  void Claim(const std::wstring& category) {
    if (held_) return;
    if (!lease_->ClaimCategoryCreation(
            std::chrono::duration_cast<std::chrono::seconds>(ConflictBackoff::kCallBudget)))
      RefuseWithDatabaseText(kob::error::kCategoryNotWritten, *lease_,
                             L"Cannot write category " + category);
    held_ = true;
  }

  // Takes the declaration lock of `category` (existing: the creation updates
  // it) unless held, under the category lock; refuses as Claim does. Taken
  // before the update's system revision, so that a commit of the category
  // that finds it free either wrote its revision before that one or reads
  // the definitions the update wrote (ApplicationDatabaseTemplate::
  // CategoryDeclarationSettled).
  void ClaimDeclaration(int category, const std::wstring& name) {
    if (declared_ == category) return;
    if (!lease_->ClaimCategoryDeclaration(
            category,
            std::chrono::duration_cast<std::chrono::seconds>(ConflictBackoff::kCallBudget)))
      RefuseWithDatabaseText(kob::error::kCategoryNotWritten, *lease_,
                             L"Cannot write category " + name);
    declared_ = category;
  }

 private:
  void Unreleased(const wchar_t* lock) {
    LOG4CXX_WARN(Logger(), L"Cannot let go of the " << lock << L" lock: "
                                                    << Common::logText(lease_->getErrorMessage(),
                                                                       Common::kLogMessageLimit));
    lease_.Discard();
  }

  ApplicationDatabaseRef& lease_;
  bool held_ = false;
  int declared_ = 0;  // the category whose declaration lock is held
};

kob::IdentifierTableInfo TableOf(const MultiDimensionalIdentifier& object) {
  kob::IdentifierTableInfo table;
  table.name = object.name;
  table.tableName = object.dataTable;
  table.revision = object.definitionRevision;
  return table;
}

}  // namespace

Common::SmartPtr<kob::ICategoryVC> ApplicationDBImpl::CreateCategory(
    const wchar_t* categoryName, const std::vector<kob::Identifier>& identifiers,
    kob::INotificationCallback* notificationCallback) {
  const std::wstring name = categoryName ? categoryName : L"";
  LOG4CXX_INFO(Logger(), L"Creating identifier tables of category " << Common::logText(name));
  if (name.empty()) Refuse(kob::error::kCategoryNameMissing, L"Category does not have a name");
  if (identifiers.empty())
    Refuse(kob::error::kCategoryContentMissing,
           L"Category " + name + L" does not have any content");
  const Declarations declared = Declare(identifiers, true, kob::error::kElementSpaceNotCreated,
                                        kob::error::kIdentifierNotCreated);

  // Every creation adds a revision on the system branch: one at a time.
  std::lock_guard<std::mutex> creating(categoryCreation);
  const ConnectionTokens::Entry tokenEntry = CallerTokenEntry();
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // Whether the category exists is decided where no other declaration, of
  // this process or another, can come between the decision and the writes:
  // inside the transaction that writes, once it holds its lock, and where
  // DDL commits (MySQL), under the category lock, which spans the several
  // transactions a creation there is. So of two declarations of a new
  // category at once, one creates it and the other updates it, with the
  // update's rights.
  CreationLock creationLock(lease);
  // Where DDL commits, an attempt that lost to a conflict once its first
  // table was made leaves its category, its system revision and the tables
  // made so far behind. The next attempt finds them as a re-declaration
  // would (the tables it can use again), the category as the one this call
  // entered (the caller needs the right to create it, not the right to
  // update someone else's), and takes the revision as its own.
  struct Entered {
    int category = 0;
    kob::Revision revision;
  } entered;
  Common::SmartPtr<CategoryVCImpl> made;
  std::unique_ptr<Opening> opening;
  const auto attempt = [&] {
    creationLock.Claim(name);
    // The cached element spaces the creation may label (the default values
    // of element ranges) are bound before its transaction begins and to its
    // end, in name order, as a commit binds those it labels.
    std::set<std::wstring> rangeSpaces;
    for (const kob::Identifier& identifier : identifiers)
      if (!identifier.elementRange.name.empty() && !identifier.elementRange.isInteger)
        rangeSpaces.insert(identifier.elementRange.elementSpace);
    std::list<Binding> ranges;
    for (const std::wstring& space : rangeSpaces)
      if (const std::shared_ptr<SetIdentifier> cached = elementSpaces.Find(space))
        ranges.emplace_back(*cached, lease.Get());
    TransactionGuard guard(lease);
    const std::wstring writing = L"Cannot write category " + name;
    if (!guard.Begun()) RefuseWithDatabaseText(kob::error::kCategoryNotWritten, *lease, writing);
    // First, before any lock but the turn: whether the database is still
    // the creation whose element spaces the cache holds. So it stays to the
    // end of the transaction, and where DDL commits, under the category
    // lock, to the end of the creation (a deletion takes that lock first).
    const int stands = lease->CreationStands(parts->Creation());
    if (stands == 0) parts->RefuseGone();
    if (stands < 0 || !lease->ClaimRevisionTable())
      RefuseWithDatabaseText(kob::error::kCategoryNotWritten, *lease, writing);

    // Read in the transaction, after its lock: a creation committed before
    // is seen, and one that would come between this read and the writes
    // waits for this transaction, or makes it lose and run again. A read of
    // the rights that fails for a conflict counts as one too.
    std::vector<kob::CategoryInfo> found;
    if (!lease->GetCategories(name, 0, found))
      RefuseWithDatabaseText(kob::error::kCategoryByNameUnreadable, *lease,
                             L"Cannot read category " + name);
    kob::CategoryInfo category = found.size() == 1 ? found.front() : kob::CategoryInfo();
    const bool updating = category.id != 0 && category.id != entered.category;
    const kob::UserAuthenticationToken token = tokens.Read(tokenEntry);
    const int granted =
        (category.id != 0
             ? lease->PermissionsGranted(category.id, kSystemBranch, token, parts->Creation())
             : 0) |
        lease->PermissionsGranted(kSystemCategory, kSystemBranch, token, parts->Creation());
    if (updating && (granted & (kCreateCategoryRight | kDeleteCategoryRight)) !=
                        (kCreateCategoryRight | kDeleteCategoryRight))
      Refuse(kob::error::kUpdateCategoryNotPermitted,
             L"User has no create-delete permission required to update category " + name);
    if (!updating && !(granted & kCreateCategoryRight))
      Refuse(kob::error::kCreateCategoryNotPermitted,
             L"User has no create permission required to create new category " + name);

    kob::Revision revision;
    category.identifiers.clear();
    if (updating) {
      creationLock.ClaimDeclaration(category.id, name);
      LOG4CXX_INFO(Logger(), L"Updating existing category " << Common::logText(name)
                                                            << L" with new new content");
      revision = AddSystemRevision(lease, L"Updating existing category " + category.name);
    } else {
      category.name = name;
      bool isNew = false;
      if (!lease->CreateCategory(category, &isNew) || category.id == 0)
        RefuseWithDatabaseText(kob::error::kCategoryNotWritten, *lease, writing);
      if (!isNew && category.id == entered.category) {
        revision = entered.revision;  // its own, from an attempt that lost
      } else {
        revision = AddSystemRevision(lease, L"Creating category " + name);
        if (lease->DdlCommits()) entered = {category.id, revision};
      }
    }
    category.author = revision.info.author;
    category.revision = revision.branchRev.rev;

    made = new CategoryVCImpl(parts, name, category.id, notificationCallback, CallingConnection(),
                              tokenEntry);
    opening = std::make_unique<Opening>(elementSpaces, *made, lease, true);
    opening->ElementSpaces(declared.spaces, category.revision);
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      const kob::Identifier& identifier = identifiers[i];
      LOG4CXX_TRACE(Logger(), L"Adding table for identifier " << Common::logText(identifier.name));
      const std::shared_ptr<MultiDimensionalIdentifier> object =
          opening->Identifier(identifier, declared.domains[i], declared.kinds[i]);
      {
        Binding bound(*object, lease.Get());
        opening->ResolveDefaultValue(*object, identifier, category.revision,
                                     kob::error::kDefaultValueNotCreated);
        if (!object->CreateDBTables(category.revision))
          RefuseWithDatabaseText(kob::error::kIdentifierNotCreated, *lease,
                                 L"Cannot create the tables of identifier " + identifier.name);
        category.identifiers.push_back(TableOf(*object));
      }
      opening->LinkRootSet(identifier);
      made->Identifiers().emplace(identifier.name, object);
    }
    for (const std::shared_ptr<SetIdentifier>& space : opening->LinkUncontained())
      category.identifiers.push_back(TableOf(*space));
    if (!lease->SetCategoryContent(category))
      RefuseWithDatabaseText(kob::error::kCategoryNotWritten, *lease, writing);
    if (!guard.Commit()) RefuseWithDatabaseText(kob::error::kCategoryNotWritten, *lease, writing);
  };
  try {
    RetryConflicts(lease, L"Creating category " + Common::logText(name), [&] {
      made = Common::SmartPtr<CategoryVCImpl>();
      opening.reset();
      try {
        attempt();
      } catch (...) {
        // The transaction has rolled back (its guard is gone).
        if (opening) opening->Undo();
        throw;
      }
      return true;
    });
  } catch (const ZUVI::UserException&) {
    // A creation whose tables went while it ran fails in its own way (its
    // stamp, or a table, unreadable): it is answered as one that found them
    // gone.
    if (parts->CreationGone(*lease)) parts->RefuseGone();
    throw;
  }
  opening->Publish();
  return Serve(made);
}

Common::SmartPtr<kob::ICategoryVC> ApplicationDBImpl::ConnectToCategory(
    const wchar_t* categoryName, const std::vector<kob::Identifier>& identifiers,
    kob::INotificationCallback* notificationCallback) {
  const std::wstring name = categoryName ? categoryName : L"";
  LOG4CXX_INFO(Logger(), L"Connecting to category " << Common::logText(name));
  {
    // The category read next, the element spaces the cache holds and those
    // read then are of the creation this object serves only while it
    // stands (see databaseparts.h): what the connection reads of another
    // one, made meanwhile, its pulls and commits refuse.
    ApplicationDatabaseRef lease(GetDatabaseConnection());
    parts->RequireCreation(*lease);
  }
  const kob::CategoryInfo category = GetCategoryByName(name.c_str());
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  if (category.id == 0)
    Refuse(kob::error::kCategoryNotFound,
           L"Category " + name + L" not found in database " + databaseName);
  const ConnectionTokens::Entry tokenEntry = CallerTokenEntry();
  const kob::UserAuthenticationToken token = tokens.Read(tokenEntry);
  const int granted =
      lease->PermissionsGranted(category.id, kSystemBranch, token, parts->Creation()) |
      lease->PermissionsGranted(kSystemCategory, kSystemBranch, token, parts->Creation());
  if (!(granted & kReadCategoryRight)) {
    parts->RequireCreation(*lease);
    Refuse(kob::error::kReadCategoryNotPermitted,
           L"User has no read permission required to connect to category " + name);
  }

  const auto stored = [&category](const std::wstring& identifier) {
    if (identifier.empty()) return false;
    for (const kob::IdentifierTableInfo& table : category.identifiers)
      if (table.name == identifier) return true;
    return false;
  };
  std::vector<std::wstring> missing;
  for (const kob::Identifier& identifier : identifiers)
    if (!stored(identifier.name) && !stored(identifier.alternateName))
      missing.push_back(identifier.name);
  if (!missing.empty()) {
    std::wstring text = L"Existing category " + name + L" is missing " +
                        std::to_wstring(missing.size()) + L" identifiers:";
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i == 0 ? L" " : L", ") + missing[i];
    Refuse(kob::error::kIdentifiersNotInCategory, text);
  }
  // Declarations no stored category can hold match no stored table.
  const Declarations declared = Declare(identifiers, false, kob::error::kElementSpaceMismatch,
                                        kob::error::kIdentifierMismatch);

  Common::SmartPtr<CategoryVCImpl> made(new CategoryVCImpl(
      parts, name, category.id, notificationCallback, CallingConnection(), tokenEntry));
  Opening opening(elementSpaces, *made, lease, false, [this] { return GetDatabaseConnection(); });
  opening.ElementSpaces(declared.spaces, category.revision);
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    const kob::Identifier& identifier = identifiers[i];
    LOG4CXX_TRACE(Logger(), L"Verifying identifier " << Common::logText(identifier.name));
    const std::shared_ptr<MultiDimensionalIdentifier> object =
        opening.Identifier(identifier, declared.domains[i], declared.kinds[i]);
    {
      Binding bound(*object, lease.Get());
      opening.ResolveDefaultValue(*object, identifier, category.revision,
                                  kob::error::kDefaultValueUnverified);
      const int result = object->FindDBTable();
      if (result < 1)
        RefuseWithDatabaseText(VerificationFailure(kob::error::kIdentifierUnverified, result),
                               *lease, L"Cannot verify identifier " + identifier.name);
    }
    opening.LinkRootSet(identifier);
    made->Identifiers().emplace(identifier.name, object);
  }
  opening.LinkUncontained();
  opening.Publish();
  return Serve(made);
}

Common::SmartPtr<kob::ICategoryVC> ApplicationDBImpl::Serve(
    const Common::SmartPtr<CategoryVCImpl>& categoryConnection) {
  categoryConnection->RecordDefinitions();
  ZUVI::ICore* core = parts->environment.core.get();
  core->activate(categoryConnection.get(), nullptr, 0);
  try {
    // A database let go meanwhile (deleted, here or in another process)
    // serves no new connection: it is answered as later calls on it are.
    if (!AddSubscriber(categoryConnection->CategoryName(), categoryConnection.get()))
      throw ZUVI::RemoteNullPointerException(L"object no longer exists", false);
    const Common::SmartPtr<kob::INotificationCallback> client = categoryConnection->Callback();
    // A callback object of the client is a stub on the client's connection;
    // without one, nothing is watched (and nothing notified).
    if (auto* stub = dynamic_cast<kob::NotificationCallbackStub*>(client.get())) {
      const Common::SmartPtr<KOBHeartbeatResponder> responder(
          new KOBHeartbeatResponder(categoryConnection.get()));
      const Common::SmartPtr<ZUVI::IHeartbeatMonitor> monitor(
          core->addHeartbeatMonitor(stub, stub->remoteObject.get(), responder.get(), nullptr));
      categoryConnection->SetHeartbeatMonitor(monitor.get());
    }
  } catch (...) {
    RemoveSubscriber(categoryConnection->CategoryName(), categoryConnection.get());
    categoryConnection->ReleaseClient();
    categoryConnection->Deactivate();
    throw;
  }
  return categoryConnection;
}
