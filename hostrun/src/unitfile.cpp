// The systemd unit of a service (see unitfile.h).
#include "unitfile.h"

#include <cerrno>

#include "common/unicode.h"

namespace hostrun {
namespace {

bool isUnitNameCharacter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L':' || c == L'_' || c == L'.' || c == L'\\' || c == L'-';
}

bool failInvalid() {
  errno = EINVAL;
  return false;
}

// Restarted after a failure, and confined as a network daemon that reaches
// its databases over TCP or local sockets and writes files in its state and
// logs directories only.
constexpr const char* kUnitHardening =
    "Restart=on-failure\n"
    "RestartSec=2\n"
    "UMask=0077\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "PrivateDevices=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectControlGroups=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "SystemCallFilter=@system-service\n"
    "LockPersonality=yes\n"
    "RestrictRealtime=yes\n";

}  // namespace

bool unitFileName(const std::wstring& serviceName, std::string& fileName) {
  static const std::string kSuffix = ".service";
  if (serviceName.empty() || serviceName.size() + kSuffix.size() > kMaxUnitNameLength)
    return failInvalid();
  fileName.clear();
  for (const wchar_t c : serviceName) {
    if (!isUnitNameCharacter(c)) return failInvalid();
    fileName.push_back(static_cast<char>(c));
  }
  fileName += kSuffix;
  return true;
}

bool quoteExecPath(const std::string& path, std::string& quoted) {
  if (!Common::Unicode::isValidUtf8(path)) return failInvalid();
  quoted.assign(1, '"');
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\' || c == '$')
      return failInvalid();
    if (c == '%') quoted.push_back(c);
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return true;
}

bool unitText(const std::wstring& serviceName, const std::wstring& displayName,
              const std::string& quotedPath, bool automaticStart, std::string& text) {
  if (!Common::Unicode::isScalarText(displayName)) return failInvalid();
  const std::string description = Common::Unicode::toUtf8(displayName);
  std::string escapedDescription;
  for (const char c : description) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return failInvalid();
    if (c == '%') escapedDescription.push_back('%');
    escapedDescription.push_back(c);
  }
  // The name holds unit-name characters only (ASCII).
  std::string name, user;
  for (const wchar_t c : serviceName) {
    name.push_back(static_cast<char>(c));
    user.push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c));
  }
  text =
      "[Unit]\n"
      "Description=" +
      escapedDescription +
      "\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" +
      quotedPath +
      "\n"
      "DynamicUser=yes\n"
      "User=" +
      user +
      "\n"
      "StateDirectory=" +
      name +
      "\n"
      "LogsDirectory=" +
      name +
      "\n"
      "WorkingDirectory=%S/" +
      name +
      "\n"
      // A service that keeps database files and client sockets open needs
      // more than the default soft limit of 1024 descriptors.
      "LimitNOFILE=65536\n" +
      kUnitHardening;
  if (automaticStart) {
    text +=
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
  }
  return true;
}

}  // namespace hostrun
