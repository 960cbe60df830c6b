// Keeping the dump folder within its bound (see dumpfolder.h).
#include "dumpfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "signalsafe.h"

namespace ZeltoCommon {

namespace {

// One dump file found in the folder.
struct Dump {
  timespec modified;
  std::uint64_t bytes;
  char name[NAME_MAX + 1];
};

bool Older(const Dump& a, const Dump& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
  return std::strcmp(a.name, b.name) < 0;
}

bool IsDumpName(const char* name) {
  const std::size_t length = std::strlen(name);
  return length > 4 && std::strcmp(name + length - 4, ".dmp") == 0;
}

// What one pass over the folder found: how many dumps and bytes, and the
// oldest kBatch of them, oldest first.
struct Survey {
  static constexpr int kBatch = 16;
  unsigned files = 0;
  std::uint64_t bytes = 0;
  int oldestCount = 0;
  Dump oldest[kBatch];

  void add(const Dump& dump) {
    ++files;
    bytes += dump.bytes;
    if (oldestCount == kBatch && !Older(dump, oldest[kBatch - 1])) return;
    int at = oldestCount < kBatch ? oldestCount++ : kBatch - 1;
    while (at > 0 && Older(dump, oldest[at - 1])) {
      oldest[at] = oldest[at - 1];
      --at;
    }
    oldest[at] = dump;
  }
};

// The dumps of the folder; false when it cannot be read.
bool Look(int directory, Survey& survey) {
  if (::lseek(directory, 0, SEEK_SET) != 0) return false;
  const uid_t self = ::geteuid();
  return ForEachDirectoryEntry(directory, [&](const char* name, unsigned char type) {
    if (type != DT_REG && type != DT_UNKNOWN) return;
    if (!IsDumpName(name) || std::strlen(name) > NAME_MAX) return;
    struct stat about = {};
    if (::fstatat(directory, name, &about, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(about.st_mode) || about.st_uid != self) return;
    Dump dump;
    dump.modified = about.st_mtim;
    dump.bytes = static_cast<std::uint64_t>(about.st_size);
    std::strcpy(dump.name, name);
    survey.add(dump);
  });
}

}  // namespace

void MakeRoomForDump(int directory) {
  const std::uint64_t byteBound = kKeptDumpBytes - kDumpRoom;
  // Each pass removes up to a batch; a folder left far over its bound (by
  // an older build, or by hand) takes several.
  for (;;) {
    Survey survey;
    if (!Look(directory, survey)) return;
    int removed = 0;
    for (int i = 0; i < survey.oldestCount; ++i) {
      if (survey.files < kKeptDumpFiles && survey.bytes <= byteBound) break;
      if (::unlinkat(directory, survey.oldest[i].name, 0) != 0) continue;
      --survey.files;
      survey.bytes -= survey.oldest[i].bytes;
      ++removed;
    }
    if (removed == 0 || (survey.files < kKeptDumpFiles && survey.bytes <= byteBound)) return;
  }
}

}  // namespace ZeltoCommon
