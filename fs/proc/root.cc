// The proc file system: its type and mount (one instance per process-id name space),
// the options that hide other users' processes, the root directory (registered entries,
// then "self", "thread-self" and the processes) and the start-up tree.
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/mount.h>
#include <krevo/parser.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/string.h>
#include <krevo/tty.h>
#include <krevo/uidgid.h>
#include <krevo/user_namespace.h>

#include "internal.h"

namespace krevo {

namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
constexpr int FILESYSTEM_MAX_STACK_DEPTH = 2;
// Root listing positions from here on belong to the processes.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

enum { Opt_gid, Opt_hidepid, Opt_err };

const struct match_token proc_tokens[] = {
    {Opt_gid, "gid=%u"},
    {Opt_hidepid, "hidepid=%u"},
    {Opt_err, nullptr},
};

}  // namespace

int proc_parse_options(char* options, pid_namespace* ns) {
  if (!options) return 1;
  while (char* p = strsep(&options, ",")) {
    if (!*p) continue;
    substring_t args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, proc_tokens, args)) {
      case Opt_gid:
        if (match_int(&args[0], &option)) return 0;
        ns->pid_gid = make_kgid(current_user_ns(), static_cast<u32>(option));
        break;
      case Opt_hidepid:
        if (match_int(&args[0], &option)) return 0;
        if (option < 0 || option > 2) {
          pr_err("proc: hidepid value must be between 0 and 2.\n");
          return 0;
        }
        ns->hide_pid = option;
        break;
      default:
        pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
        return 0;
    }
  }
  return 1;
}

int proc_remount(super_block* sb, int*, char* data) {
  auto* ns = static_cast<pid_namespace*>(sb->s_fs_info);
  (void)sync_filesystem(sb);
  return proc_parse_options(data, ns) ? 0 : -EINVAL;
}

int proc_show_options(seq_file* m, dentry* root) {
  auto* ns = static_cast<pid_namespace*>(root->d_sb->s_fs_info);
  if (!gid_eq(ns->pid_gid, GLOBAL_ROOT_GID)) seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, ns->pid_gid));
  if (ns->hide_pid != 0) seq_printf(m, ",hidepid=%u", static_cast<unsigned>(ns->hide_pid));
  return 0;
}

int proc_fill_super(super_block* sb, void* data, int) {
  auto* ns = static_cast<pid_namespace*>(sb->s_fs_info);
  if (!proc_parse_options(static_cast<char*>(data), ns)) return -EINVAL;
  sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
  sb->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
  sb->s_blocksize = 1024;
  sb->s_blocksize_bits = 10;
  sb->s_magic = PROC_SUPER_MAGIC;
  sb->s_op = &proc_sops;
  sb->s_time_gran = 1;
  sb->s_stack_depth = FILESYSTEM_MAX_STACK_DEPTH;
  inode* root_inode = proc_get_inode(sb, pde_get(&proc_root));
  if (!root_inode) {
    pr_err("proc_fill_super: get root inode failed\n");
    return -ENOMEM;
  }
  sb->s_root = d_make_root(root_inode);
  if (!sb->s_root) {
    pr_err("proc_fill_super: allocate dentry failed\n");
    return -ENOMEM;
  }
  int ret = proc_setup_self(sb);
  if (ret) return ret;
  return proc_setup_thread_self(sb);
}

namespace {

dentry* proc_mount(fs_type* type, int flags, const char*, void* data) {
  pid_namespace* ns;
  if (flags & MS_KERNMOUNT) {
    ns = static_cast<pid_namespace*>(data);
    data = nullptr;
  } else {
    ns = task_active_pid_ns(current);
    if (!ns) ns = &init_pid_ns;
  }
  return mount_ns(type, flags, data, ns, current_user_ns(), proc_fill_super);
}

void proc_kill_sb(super_block* sb) {
  auto* ns = static_cast<pid_namespace*>(sb->s_fs_info);
  if (ns->proc_self) {
    dput(ns->proc_self);
    ns->proc_self = nullptr;
  }
  if (ns->proc_thread_self) {
    dput(ns->proc_thread_self);
    ns->proc_thread_self = nullptr;
  }
  kill_anon_super(sb);
}

dentry* proc_root_lookup(inode* dir, dentry* d, unsigned flags) {
  if (!proc_pid_lookup(dir, d, flags)) return nullptr;
  return proc_lookup(dir, d, flags);
}

int proc_root_getattr(vfsmount*, dentry* d, inode_stat* stat) {
  generic_fillattr(d_inode(d), stat);
  stat->nlink = proc_root.nlink + static_cast<unsigned>(nr_processes());
  return 0;
}

int proc_root_readdir(filp* f, readdir_context* ctx) {
  if (ctx->pos < FIRST_PROCESS_ENTRY) {
    int error = proc_readdir(f, ctx);
    if (error <= 0) return error;
    ctx->pos = FIRST_PROCESS_ENTRY;
  }
  return proc_pid_readdir(f, ctx);
}

}  // namespace

fs_type proc_fs_type = {
    .name = "proc", .fs_flags = FS_USERNS_MOUNT, .mount = proc_mount, .kill_sb = proc_kill_sb};

const file_operations proc_root_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = proc_root_readdir};

const inode_operations proc_root_inode_operations = {.lookup = proc_root_lookup, .getattr = proc_root_getattr};

int pid_ns_prepare_proc(pid_namespace* ns) {
  vfsmount* mnt = kern_mount_data(&proc_fs_type, ns);
  if (IS_ERR(mnt)) return static_cast<int>(PTR_ERR(mnt));
  ns->proc_mnt = mnt;
  return 0;
}

void pid_ns_release_proc(pid_namespace* ns) {
  kern_unmount(ns->proc_mnt);
  ns->proc_mnt = nullptr;
}

int proc_root_init() {
  proc_init_inodecache();
  set_proc_pid_nlink();
  int err = register_filesystem(&proc_fs_type);
  if (err) return err;
  proc_self_init();
  proc_thread_self_init();
  (void)proc_symlink("mounts", nullptr, "self/mounts");
  (void)proc_net_init();
  (void)proc_mkdir("sysvipc", nullptr);
  (void)proc_mkdir("fs", nullptr);
  (void)proc_mkdir("driver", nullptr);
  (void)proc_create_mount_point("fs/nfsd");
  proc_tty_init();
  (void)proc_mkdir("bus", nullptr);
  return proc_sys_init();
}

}  // namespace krevo
