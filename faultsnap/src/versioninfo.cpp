// The version-information interface and the constant answers for this
// program.
#include "zeltotools/versioninfo.h"

namespace zeltotools {

IVersionInfo::~IVersionInfo() = default;

SecurityIVersionInfoAdapter::~SecurityIVersionInfoAdapter() = default;

// The dotted text holds GetMajorVersion, GetMinorVersion, GetBuildNumber and GetRevisionNumber in
// that order (1, 12, 0, 7), and GetVersionText repeats it as narrow text, so all six must change
// together.
const wchar_t* SecurityIVersionInfoAdapter::GetVersionTextW() const { return L"1.12.0.7"; }

const char* SecurityIVersionInfoAdapter::GetVersionText() const { return "1.12.0.7"; }

const wchar_t* SecurityIVersionInfoAdapter::GetProductNameW() const { return L"KOBService"; }

// A fixed literal: nothing here fills it in at build or run time.
const wchar_t* SecurityIVersionInfoAdapter::GetBuildTextW() const {
  return L"Build 52222346c669486973277309ce996fc3005201cb of 2019-07-09 09:11:59 (UTC)";
}

const wchar_t* SecurityIVersionInfoAdapter::GetExtraTextW() const { return L""; }

int SecurityIVersionInfoAdapter::GetMajorVersion() const { return 1; }

int SecurityIVersionInfoAdapter::GetMinorVersion() const { return 12; }

int SecurityIVersionInfoAdapter::GetRevisionNumber() const { return 7; }

int SecurityIVersionInfoAdapter::GetBuildNumber() const { return 0; }

bool SecurityIVersionInfoAdapter::GetFlag() const { return false; }

}  // namespace zeltotools
