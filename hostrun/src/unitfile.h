// The systemd unit of a service: its file name and its text.
//
// The unit runs the program as a notify service under a dynamic user named
// after the service in lower case (a static user of that name is used when
// one exists), never as root, with a state and a logs directory named after
// the service and the state directory as working directory; a limit of 65536
// open descriptors; restarted after a failure (an exit code other than 0, a
// signal, a missed watchdog), and confined: no capabilities, no new
// privileges, no devices, the kernel's tunables, modules and control groups
// out of reach, sockets of the Unix and Internet families only, the system
// calls of an ordinary service only, and new files readable by the service's
// user alone:
//
//   [Unit]
//   Description=<display name>
//
//   [Service]
//   Type=notify
//   ExecStart="<program path>"
//   DynamicUser=yes
//   User=<service name in lower case>
//   StateDirectory=<service name>
//   LogsDirectory=<service name>
//   WorkingDirectory=%S/<service name>
//   LimitNOFILE=65536
//   Restart=on-failure
//   RestartSec=2
//   UMask=0077
//   NoNewPrivileges=yes
//   CapabilityBoundingSet=
//   PrivateDevices=yes
//   ProtectKernelTunables=yes
//   ProtectKernelModules=yes
//   ProtectControlGroups=yes
//   RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
//   SystemCallFilter=@system-service
//   LockPersonality=yes
//   RestrictRealtime=yes
//
//   [Install]                      (automatic start only)
//   WantedBy=multi-user.target
#ifndef HOSTRUN_SRC_UNITFILE_H_
#define HOSTRUN_SRC_UNITFILE_H_

#include <string>

namespace hostrun {

// The longest unit file name systemd accepts, suffix included.
constexpr std::size_t kMaxUnitNameLength = 255;

// The unit file name "<serviceName>.service", or false with errno EINVAL
// when the name is empty, too long or holds a character outside systemd's
// unit-name characters (letters, digits and ":_.\-").
bool unitFileName(const std::wstring& serviceName, std::string& fileName);

// The program path quoted for ExecStart: in double quotes, '%' doubled (so
// systemd expands no specifier in it). False with errno EINVAL when no unit
// can name it: bytes that are not UTF-8, a control character, a quote ('"'
// or '\''), a backslash (systemd refuses an executable path with any of
// these), or a '$' (systemd expands variables in argv[0] but not in the path
// it executes, so no spelling of it gives both unchanged).
bool quoteExecPath(const std::string& path, std::string& quoted);

// The unit text for a valid service name (unitFileName) and a quoted path.
// False with errno EINVAL when the display name holds a control character or
// a value that is no Unicode character; '%' in it is doubled.
bool unitText(const std::wstring& serviceName, const std::wstring& displayName,
              const std::string& quotedPath, bool automaticStart, std::string& text);

}  // namespace hostrun

#endif  // HOSTRUN_SRC_UNITFILE_H_
