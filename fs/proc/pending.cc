// Stand-ins for the proc routines built in other files: per-process directories, the
// network and sysctl trees. Each is weak and gives way to the real one.
#include <krevo/errno.h>
#include <krevo/sched.h>

#include "internal.h"

namespace krevo {

// No per-process directories: no process name is found.
__attribute__((weak)) dentry* proc_pid_lookup(inode*, dentry*, unsigned) { return ERR_PTR<dentry>(-ENOENT); }

// The root's positions from 256: "self" and "thread-self", no processes.
__attribute__((weak)) int proc_pid_readdir(filp* f, readdir_context* ctx) {
  pid_namespace* ns = static_cast<pid_namespace*>(file_inode(f)->i_sb->s_fs_info);
  if (ctx->pos == 256) {
    if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK)) return 0;
    ctx->pos++;
  }
  if (ctx->pos == 257) {
    if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK)) return 0;
    ctx->pos++;
  }
  (void)ns;
  return 0;
}

__attribute__((weak)) void set_proc_pid_nlink() {}

__attribute__((weak)) void proc_flush_task(task_struct*) {}

// The owner of a per-process inode names its process in i_private.
__attribute__((weak)) task_struct* get_proc_task(const inode* ino) {
  auto* task = static_cast<task_struct*>(ino->i_private);
  if (task) get_task_struct(task);
  return task;
}

__attribute__((weak)) int proc_net_init() { return 0; }

__attribute__((weak)) int proc_sys_init() { return 0; }

__attribute__((weak)) void sysctl_head_put(ctl_table_header*) {}

}  // namespace krevo
