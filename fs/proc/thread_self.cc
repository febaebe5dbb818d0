// /proc/thread-self: a link at the root of every proc instance to the reader's own
// thread directory, made at each super-block fill.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/namei.h>
#include <krevo/pid.h>
#include <krevo/sched.h>
#include <krevo/slab.h>

#include "internal.h"

namespace krevo {

unsigned thread_self_inum;

namespace {

// "<tgid>/task/<tid>" of the largest numbers, with its NUL.
constexpr size_t THREAD_SELF_TEXT = 32;

const char* proc_thread_self_get_link(dentry* d, inode* ino, deferred_call* done) {
  auto* ns = static_cast<pid_namespace*>(ino->i_sb->s_fs_info);
  int tgid = task_tgid_nr_ns(current, ns);
  int tid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
  if (!tid) return ERR_PTR<const char>(-ENOENT);
  // A lock-free walk (no dentry) must not sleep.
  auto* name = static_cast<char*>(kmalloc(THREAD_SELF_TEXT, d ? GFP_KERNEL : GFP_ATOMIC));
  if (!name) return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
  snprintf(name, THREAD_SELF_TEXT, "%d/task/%d", tgid, tid);
  set_deferred_call(done, kfree_link, name);
  return name;
}

const inode_operations proc_thread_self_inode_operations = {.get_link = proc_thread_self_get_link};

}  // namespace

int proc_setup_thread_self(super_block* sb) {
  dentry* link = proc_setup_root_link(sb, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
                                      "proc_fill_super: can't allocate /proc/thread_self\n");
  if (!link) return -ENOMEM;
  static_cast<pid_namespace*>(sb->s_fs_info)->proc_thread_self = link;
  return 0;
}

void proc_thread_self_init() { (void)proc_alloc_inum(&thread_self_inum); }

}  // namespace krevo
