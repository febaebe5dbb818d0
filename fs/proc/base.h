// What the per-process directories share with the files and directories inside them:
// making and binding per-process inodes, the listing helper, the dentry rules and the
// visibility checks of the hidepid= levels.
#pragma once
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/pid.h>
#include <krevo/sched.h>

#include "internal.h"

namespace krevo {

struct net;

// The pid name space an instance of /proc shows.
inline pid_namespace* proc_sb_pid_ns(const super_block* sb) { return static_cast<pid_namespace*>(sb->s_fs_info); }

// A name's process number, or ~0u when it is not one: digits only, no leading 0 unless
// it is "0", and below 2^32 - 1.
unsigned name_to_int(const hashed_name* name);

// A new inode of the mode for the task, owned by its effective ids when it is dumpable
// (else by root), with a reference on its pid record; null when memory is short or the
// task is exiting.
inode* proc_pid_make_inode(super_block* sb, task_struct* task, umode_t mode);

// Binds a directory child to its inode (dentry d has no inode yet): 0 or an error.
using instantiate_t = int (*)(inode* dir, dentry* d, task_struct* task, const void* cookie);
// Emits one child of a per-process directory, making its dentry and inode first when they
// are not cached: whether the consumer took it.
bool proc_fill_cache(filp* file, readdir_context* ctx, const char* name, int len, instantiate_t instantiate,
                     task_struct* task, const void* cookie);

int pid_revalidate(dentry* d, unsigned flags);
int pid_delete_dentry(const dentry* d);
int proc_setattr(dentry* d, attr_change* attr);
int pid_getattr(vfsmount* mnt, dentry* d, inode_stat* stat);
int proc_pid_permission(inode* ino, int mask);
extern const dentry_operations pid_dentry_operations;
extern const inode_operations proc_def_inode_operations;

// Whether the caller may see task at hiding level `level` of the name space.
bool has_pid_permissions(pid_namespace* ns, task_struct* task, int level);

// One-record files printed by the inode's op.proc_show.
extern const file_operations proc_single_file_operations;

// The link counts of process and thread directories.
extern unsigned nlink_tgid, nlink_tid;

// The per-process "net" directory (the tree of the task's network name space).
extern const inode_operations proc_net_inode_operations;
extern const file_operations proc_net_operations;
net* get_proc_task_net(inode* dir);


}  // namespace krevo
