// The process-wide application facts (see applicationinfo.h).
#include "zeltotools/applicationinfo.h"

namespace ZeltoCommon {

namespace {

wchar_t applicationName[kApplicationNameCapacity] = {};
bool dialogAllowed = false;
zeltotools::IVersionInfo* versionInfo = nullptr;

}  // namespace

// Copies at most kApplicationNameCapacity - 1 characters, so the terminator always fits. A
// 200-character name keeps its first 127 characters, with the terminator at index 127. A null name
// stores just the terminator.
void SetApplicationInfo(const wchar_t* name, bool allowDialog, zeltotools::IVersionInfo* info) {
  std::size_t n = 0;
  if (name != nullptr) {
    for (; n + 1 < kApplicationNameCapacity && name[n] != L'\0'; ++n) applicationName[n] = name[n];
  }
  applicationName[n] = L'\0';
  dialogAllowed = allowDialog;
  versionInfo = info;
}

// The buffer is zero-initialised at namespace scope, so this is empty until set.
const wchar_t* GetApplicationName() { return applicationName; }

bool IsDialogAllowed() { return dialogAllowed; }

const wchar_t* GetApplicationVersionText() {
  // Falls back to "" both when no version information is set and when its GetVersionTextW returns
  // null.
  const wchar_t* text = versionInfo != nullptr ? versionInfo->GetVersionTextW() : nullptr;
  return text != nullptr ? text : L"";
}

}  // namespace ZeltoCommon
