// Syncing an instance (interim: no writeback lists exist, so only the file system's own
// sync runs, without and then with waiting).
#include <krevo/fs.h>

namespace krevo {

int sync_filesystem(super_block* sb) {
  if (sb->s_flags & MS_RDONLY) return 0;
  if (!sb->s_op->sync_fs) return 0;
  int ret = sb->s_op->sync_fs(sb, 0);
  if (ret < 0) return ret;
  return sb->s_op->sync_fs(sb, 1);
}

}  // namespace krevo
