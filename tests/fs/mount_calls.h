// Helpers of the mount-call tests: a file-system type that mounts a fresh instance with an
// empty root directory (and a second one that takes a "type.subtype" name), directories
// made by path, and the mount calls with kernel strings. Kernel context; include after
// the host's headers and host_errno_off.h.
#pragma once
#include "fs_board.h"
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/mount.h>

namespace fs_test {

// Registers "scratch" and "fuse" (FS_HAS_SUBTYPE) for the test, and lets the current
// task pass kernel strings as user ones; the destructor unregisters them.
class ScratchTypes {
 public:
  ScratchTypes();
  ~ScratchTypes();
  ScratchTypes(const ScratchTypes&) = delete;
  ScratchTypes& operator=(const ScratchTypes&) = delete;
};

// A directory named `name` in the directory that `parent` names (following mounts),
// pinned until its instance goes.
void make_dir(const char* parent, const char* name);
// The mount that the path's last component is the root of after following mounts.
krevo::mount* mount_of(const char* name);
// The mount calls with kernel strings.
long mount_call(const char* dev, const char* dir, const char* type, unsigned long flags, const char* data = nullptr);
long umount_call(const char* name, int flags);
// A new scratch instance mounted on dir (0 or the error).
long mount_scratch(const char* dir, unsigned long flags = 0);

}  // namespace fs_test
