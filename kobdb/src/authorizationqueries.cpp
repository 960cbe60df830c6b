// ApplicationDatabase: authorization profiles, a branch's profile, and the
// permission bits a token's roles hold on a branch and category.
#include "kobdb/applicationdatabase.h"
#include "statement.h"

using kobdb::Execute;
using kobdb::StoreError;

// name and id are mutually exclusive filters, and an id of 0 means no id filter. A name with no
// profile returns 1 and leaves profiles unchanged.
int ApplicationDatabase::GetAuthorizationProfiles(
    const std::wstring& name, int id, bool activeOnly,
    std::vector<kob::AuthorizationProfile>& profiles) {
  if (!name.empty() && id != 0)
    return setErrorMessage(L"GetAuthorizationProfiles cannot filter on both name and id");
  if (!kobdb::RefuseNul(*this, name, L"Profile name")) return 0;
  try {
    const std::wstring auth = QualifiedTableName(L"auth");
    int filter = id;
    if (!name.empty()) {
      filter = kobdb::LastInt(*this, L"select id from " + auth + L" where profile = :1", {name});
      if (filter == 0) return 1;
    }
    const std::wstring select = L"select profile,authid,roleid,catid,permission from " +
                                QualifiedTableName(L"permission") + L" join " + auth +
                                L" on auth.id = permission.authid";
    if (filter != 0)
      Execute(*this, select + L" where authid = :1", {filter});
    else
      Execute(*this, select + L" where auth.active >= :1", {activeOnly ? 1 : 0});

    dbkit::Command& command = *GetCommand();
    // The first callback fills a new profile's id and name from the row, and the second adds that
    // row's role, category and permission as one grant.
    kobdb::GroupByName(
        command, profiles,
        [&](kob::AuthorizationProfile& profile, const std::wstring& profileName) {
          profile.id = command.field(2).asInt();
          profile.name = profileName;
        },
        [&](kob::AuthorizationProfile& profile) {
          kob::RoleCategoryAuthorization grant;
          grant.role = command.field(3).asInt();
          grant.category = command.field(4).asInt();
          grant.permission = command.field(5).asInt();
          profile.authorizations.push_back(grant);
        });
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::AddAuthorizationProfile(kob::AuthorizationProfile& profile) {
  if (!kobdb::RefuseNul(*this, profile.name, L"Profile name")) return 0;
  try {
    const std::wstring auth = QualifiedTableName(L"auth");
    Execute(*this, L"insert into " + auth + L" (profile,active) values (:1,:2)", {profile.name, 1});
    // The new profile's id is read back by name into profile.id, and each grant is stored under
    // it.
    profile.id =
        kobdb::LastInt(*this, L"select id from " + auth + L" where profile = :1", {profile.name});
    // The insert is prepared once and run again with each grant's values.
    kobdb::Prepare(*this, L"insert into " + QualifiedTableName(L"permission") +
                              L" (authid,roleid,catid,permission) values (:1,:2,:3,:4)");
    for (const auto& grant : profile.authorizations)
      kobdb::ExecuteAgain(*this, {profile.id, grant.role, grant.category, grant.permission});
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::SetAuthorizationProfileStatus(int authId, bool active) {
  try {
    Execute(*this, L"update " + QualifiedTableName(L"auth") + L" set active = :1 where id = :2",
            {active ? 1 : 0, authId});
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::SetBranchAuthorization(int branch, int authId) {
  try {
    // Only the row whose id equals its branchid changes. A branch number without such a row
    // updates nothing and still returns 1.
    Execute(*this,
            L"update " + QualifiedTableName(L"rev") +
                L" set authid = :1 where id = :2 and branchid = id",
            {authId, branch});
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

// Returns the bitwise OR of the permission bits granted for the category to the branch's profile,
// or 0 on a stamp mismatch or an error.
int ApplicationDatabase::PermissionsGranted(int category, int branch,
                                            const kob::UserAuthenticationToken& token,
                                            const std::wstring& creation) {
  try {
    const std::wstring rev = QualifiedTableName(L"rev");
    int profile = 0;
    // An empty creation stamp, or an open transaction, skips the stamp check and reads the
    // branch's profile alone.
    if (creation.empty() || !connection.autoCommit()) {
      profile = kobdb::LastInt(
          *this, L"select authid from " + rev + L" where id = branchid and branchid = :1",
          {branch});
    } else {
      // kvtable first, where a deletion's lock comes first too: a deletion
      // under way holds it from its start, and this statement then waits
      // for it holding no lock the deletion waits for. (A transaction reads
      // the stamp as its first statement, where its caller asks for it.)
      // The stamp is compared here, exactly: a value column's collation may
      // ignore letter case.
      Execute(*this,
              L"select (select value from " + QualifiedTableName(L"kvtable") + L" where " +
                  KeyCondition(1) + L"), (select authid from " + rev +
                  L" where id = branchid and branchid = :2)",
              {kCreationStampKey, branch});
      std::wstring stamp;
      dbkit::Command& command = *GetCommand();
      // Each fetched row overwrites stamp and profile, so the last row's values are the ones used;
      // with no row, stamp stays empty and profile 0.
      while (command.fetchNext()) {
        stamp = command.field(1).asText();
        profile = command.field(2).asInt();
      }
      // A stamp differing from creation grants nothing, and no error message is set.
      if (stamp != creation) return 0;
    }
    Execute(*this,
            L"select roleid,permission from " + QualifiedTableName(L"permission") +
                L" where authid = :1 and catid = :2",
            {profile, category});
    int granted = 0;
    dbkit::Command& command = *GetCommand();
    while (command.fetchNext()) {
      const int role = command.field(1).asInt();
      const int permission = command.field(2).asInt();
      // A row with role -1 applies to every token. Any other row applies when it holds all the
      // bits of one of the token's roles: row role 6 matches token role 2, because 6 & 2 == 2, but
      // not role 1, because 6 & 1 == 0.
      if (role == -1) granted |= permission;
      for (const int r : token.roles)
        if ((role & r) == r) granted |= permission;
    }
    return granted;
  } catch (const dbkit::Exception& e) {
    // No rights on a failure; the text is not kept, a conflict is counted.
    NoteFailure(e);
    return 0;
  }
}
