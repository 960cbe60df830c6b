// Benchmark support: see cubespaces.h.
#include "cubespaces.h"

#include <string>

#include "kobdb/setidentifier.h"

bool MakeCubeSpaces(const std::shared_ptr<ApplicationDatabase>& db, int revision,
                    std::vector<IndexDomain>& indices, std::vector<std::vector<int>>& numbers) {
  // Each space is bound, given its tables and its 100 labels, then unbound. The loop stops at the
  // first space that fails, and the spaces made before it stay in indices and numbers.
  for (const wchar_t* name : {L"Regions", L"Products", L"Periods"}) {
    SetIdentifier space(name, L"", false);
    space.BindDatabase(db);
    std::vector<std::wstring> labels;
    std::vector<int> temporary;
    for (int i = 0; i < 100; ++i) {
      labels.push_back(std::wstring(name) + L" " + std::to_wstring(i));
      temporary.push_back(-i);
    }
    std::vector<int> map(101, 0);
    int count = 0;
    // The && chain skips the later steps after the first one that does not return a positive
    // result. Unbinding comes before the early return, so a failing space is still left unbound.
    const bool made = space.CreateNSDBTables() > 0 && space.CreateDBTables(revision) > 0 &&
                      space.AddLabelsToNS(revision, labels, temporary, map, true, count) > 0;
    space.UnbindDatabase();
    if (!made) return false;
    numbers.emplace_back(map.begin(), map.begin() + 100);
    IndexDomain index;
    index.name = index.columnName = index.elementSpace = name;
    index.resolvedElementSpace = space.tableBaseName;
    indices.push_back(index);
  }
  return true;
}
