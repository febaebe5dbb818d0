// What the parts of the proc file system share: the inode record, the entry references
// and calls, the operation tables and the routines the root directory and start-up call.
#pragma once
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/proc_fs.h>
#include <krevo/stat.h>
#include <krevo/types.h>

namespace krevo {

struct ctl_table;
struct ctl_table_header;
struct path;
struct pid;
struct pid_namespace;
struct seq_file;
struct task_struct;
struct vfsmount;

// What a per-process inode does: for links, yield the target path; for single-show
// files, print the text.
union proc_op {
  int (*proc_get_link)(dentry* d, path* target);
  int (*proc_show)(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
};

// Every inode of /proc is the inode at the end of one of these ("proc_inode_cache").
struct proc_inode {
  pid* owner_pid;               // referenced, or null
  unsigned fd;                  // descriptor inodes
  proc_op op;
  proc_dir_entry* pde;          // referenced, or null
  ctl_table_header* sysctl_head;
  ctl_table* sysctl_entry;
  const void* ns_ops;           // name-space inodes
  inode vfs_inode;
};

inline proc_inode* PROC_I(const inode* ino) {
  return container_of(const_cast<inode*>(ino), proc_inode, vfs_inode);
}
inline proc_dir_entry* PDE(const inode* ino) { return PROC_I(ino)->pde; }
inline pid* proc_pid(const inode* ino) { return PROC_I(ino)->owner_pid; }

// Entry references: one for the tree, one per inode, one per walker; the last frees it.
inline proc_dir_entry* pde_get(proc_dir_entry* de) {
  atomic_inc(&de->refcount);
  return de;
}
void pde_put(proc_dir_entry* de);

// Calls into an entry's owner: true when entered (the entry is not going away); each
// successful use_pde is paired with unuse_pde.
[[nodiscard]] bool use_pde(proc_dir_entry* de);
void unuse_pde(proc_dir_entry* de);
// One open file of an entry whose owner has a release operation, on its openers list.
struct proc_opener {
  filp* file;
  list_head link;
  bool closing;               // somebody runs the owner's release for it now
  completion* release_done;   // a second closer waits on it
};

// Removal's wait: returns when no call into the owner runs and every open file of the
// entry has been released.
void proc_entry_rundown(proc_dir_entry* de);

// A directory without inode operations: permanently empty, a place to mount on.
inline bool is_empty_pde(const proc_dir_entry* de) { return S_ISDIR(de->mode) && !de->iops; }

// A fresh inode for the entry, keeping the caller's reference on it (dropped here on
// failure: null).
inode* proc_get_inode(super_block* sb, proc_dir_entry* de);

// Lookup and listing of registered entries.
dentry* proc_lookup(inode* dir, dentry* d, unsigned flags);
dentry* proc_lookup_de(proc_dir_entry* de, inode* dir, dentry* d);
// 1 when every child was emitted, 0 when the consumer refused one.
int proc_readdir(filp* f, readdir_context* ctx);
int proc_readdir_de(proc_dir_entry* de, filp* f, readdir_context* ctx);
int proc_getattr(vfsmount* mnt, dentry* d, inode_stat* stat);
int proc_notify_change(dentry* d, attr_change* attr);

extern const file_operations proc_dir_operations;
extern const inode_operations proc_dir_inode_operations;
extern const inode_operations proc_file_inode_operations;
extern const inode_operations proc_link_inode_operations;
extern const file_operations proc_reg_file_ops;
extern const file_operations proc_root_operations;
extern const inode_operations proc_root_inode_operations;
extern const super_operations proc_sops;
extern fs_type proc_fs_type;

// Mount side.
void proc_init_inodecache();
int proc_fill_super(super_block* sb, void* data, int silent);
// 1 when every option was accepted, else 0.
int proc_parse_options(char* options, pid_namespace* ns);
int proc_remount(super_block* sb, int* flags, char* data);
int proc_show_options(seq_file* m, dentry* root);

// "self" and "thread-self": numbers taken at start-up, links made at each fill.
extern unsigned self_inum, thread_self_inum;
void proc_self_init();
void proc_thread_self_init();
int proc_setup_self(super_block* sb);
int proc_setup_thread_self(super_block* sb);
// A root link of the instance named name with the inode number and operations: its
// dentry (referenced), or null after logging failure.
dentry* proc_setup_root_link(super_block* sb, const char* name, unsigned inum, const inode_operations* iops,
                             const char* failure);

// Per-process directories.
dentry* proc_pid_lookup(inode* dir, dentry* d, unsigned flags);
int proc_pid_readdir(filp* f, readdir_context* ctx);
void set_proc_pid_nlink();

// The trees proc_root_init builds from their owners.
int proc_net_init();
void proc_tty_init();
int proc_sys_init();
// A /proc/sys inode's header reference.
void sysctl_head_put(ctl_table_header* head);

}  // namespace krevo
