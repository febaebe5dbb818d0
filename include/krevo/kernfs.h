// kernfs: an in-memory tree of named nodes (directories, files, symbolic links) that
// owners such as sysfs build, hang private pointers on and remove at any time, also
// while user processes are inside operations on the nodes. Every call into an owner's
// operations holds an active reference on its node; removal takes the node out of use
// and waits until those calls have left. Mounted hierarchies present the tree to the
// virtual file system; inodes and directory entries are caches rebuilt from the nodes.
//
// Lock order: kernfs_mutex, then iattr_mutex or the spin lock kernfs_rename_lock. Per
// open file: its preallocation mutex, then its own mutex, then the active reference.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/errno.h>
#include <krevo/idr.h>
#include <krevo/list.h>
#include <krevo/mutex.h>
#include <krevo/rbtree.h>
#include <krevo/types.h>
#include <krevo/wait_types.h>

namespace krevo {

struct dentry;
struct filp;
struct fs_type;
struct inode;
struct attr_change;
struct seq_file;
struct super_block;
struct vm_area_struct;
struct vm_operations_struct;
struct poll_table_struct;
struct kernfs_root;
struct kernfs_node;
struct kernfs_ops;
struct kernfs_open_node;
struct kernfs_iattrs;

// Node kinds (the low four bits of kernfs_node::flags) and state bits.
enum kernfs_node_type : u16 { KN_DIR = 0x0001, KN_FILE = 0x0002, KN_LINK = 0x0004 };
constexpr u16 KN_TYPE_MASK = 0x000f;
enum kernfs_node_flag : u16 {
  KN_ACTIVATED = 0x0010,
  KN_NS = 0x0020,
  KN_HAS_SEQ_SHOW = 0x0040,
  KN_HAS_MMAP = 0x0080,
  KN_SELF_REMOVING = 0x0400,
  KN_SELF_REMOVED = 0x0800,
  KN_EMPTY_DIR = 0x1000,
};

// Added to `active` while a node is out of use, so that no active reference can be
// taken; the value while deactivated and unused.
constexpr int KN_DEACTIVATED_BIAS = static_cast<int>(0x80000001u);
static_assert(KN_DEACTIVATED_BIAS == -0x7fffffff);

// Hierarchy flags (kernfs_root::flags).
enum kernfs_root_flag : u32 {
  // New nodes stay invisible until the owner calls kernfs_activate.
  ROOT_CREATE_DEACTIVATED = 0x0001,
  // Opening a file also checks the mode's read/write bits against its operations.
  ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
};

struct kernfs_elem_dir {
  unsigned long subdirs;  // children that are directories
  rb_root children;       // by hash, tag, name
  kernfs_root* root;      // the hierarchy the directory belongs to
};

struct kernfs_elem_symlink {
  kernfs_node* target_kn;  // referenced
};

struct kernfs_elem_attr {
  const kernfs_ops* ops;
  kernfs_open_node* open;    // shared state of the openers; null while nobody has it open
  loff_t size;               // size reported for the inode
  kernfs_node* notify_next;  // on the pending-notification list; null when not queued
};

struct kernfs_node {
  atomic_t count;   // plain references; freed at 0
  atomic_t active;  // active references, plus KN_DEACTIVATED_BIAS while out of use
  kernfs_node* parent;  // referenced; null only for a hierarchy's root node
  const char* name;
  rb_node rb;           // in the parent's children; empty when not linked
  const void* ns;       // namespace tag, null where the parent uses none
  unsigned hash;        // of name and ns, 2..0x7ffffffe; the listing position
  union {
    kernfs_elem_dir dir;
    kernfs_elem_symlink symlink;
    kernfs_elem_attr attr;
  };
  void* priv;  // the owner's
  u16 flags;   // kind and KN_* bits
  umode_t mode;  // type and permission bits as in an inode
  u32 ino;     // unique within the hierarchy while the node exists
  kernfs_iattrs* iattr;  // persistent attributes, null until needed
};

// The owner's hooks for system calls on a hierarchy; a null slot: not supported.
struct kernfs_syscall_ops {
  int (*remount_fs)(kernfs_root* root, int* flags, char* data) = nullptr;
  int (*show_options)(seq_file* sf, kernfs_root* root) = nullptr;
  int (*mkdir)(kernfs_node* parent, const char* name, umode_t mode) = nullptr;
  int (*rmdir)(kernfs_node* kn) = nullptr;
  int (*rename)(kernfs_node* kn, kernfs_node* new_parent, const char* new_name) = nullptr;
  int (*show_path)(seq_file* sf, kernfs_node* kn, kernfs_root* root) = nullptr;
};

struct kernfs_root {
  kernfs_node* kn;  // the root directory node
  u32 flags;        // ROOT_*
  ida ino_ida;      // inode numbers
  const kernfs_syscall_ops* syscall_ops;
  list_head supers;  // kernfs_super_info of the mounted super blocks, under kernfs_mutex
  wait_queue_head deactivate_waitq;
};

// One open file of a kernfs file node.
struct kernfs_open_file {
  kernfs_node* kn;
  filp* file;
  void* priv;  // free for the owner
  ::krevo::mutex mutex;           // serialises the owner's operations for this open file
  ::krevo::mutex prealloc_mutex;  // guards prealloc_buf
  int event;             // the node's event count seen at the last read or show
  list_head list;        // in the open node's files
  char* prealloc_buf;    // atomic_write_len + 1 (or 4097) bytes; null without prealloc
  size_t atomic_write_len;
  bool mmapped;
  const vm_operations_struct* vm_ops;  // the owner's, saved at the first mapping
};

// A file node's operations (a null slot: not provided).
struct kernfs_ops {
  // Prints one element; makes reads go through the sequential-file reader.
  int (*seq_show)(seq_file* sf, void* v) = nullptr;
  // Optional iterator; without seq_start the file has exactly one element.
  void* (*seq_start)(seq_file* sf, loff_t* ppos) = nullptr;
  void* (*seq_next)(seq_file* sf, void* v, loff_t* ppos) = nullptr;
  void (*seq_stop)(seq_file* sf, void* v) = nullptr;
  // Direct read into a kernel buffer of at most 4096 bytes.
  ssize_t (*read)(kernfs_open_file* of, char* buf, size_t bytes, loff_t off) = nullptr;
  // 0: writes are cut to 4096 bytes; otherwise the largest write accepted whole.
  size_t atomic_write_len = 0;
  // The read/write buffer is allocated once at open.
  bool prealloc = false;
  // Receives the written bytes, NUL-terminated.
  ssize_t (*write)(kernfs_open_file* of, char* buf, size_t bytes, loff_t off) = nullptr;
  int (*mmap)(kernfs_open_file* of, vm_area_struct* vma) = nullptr;
};

inline kernfs_node_type kernfs_type(const kernfs_node* kn) {
  return static_cast<kernfs_node_type>(kn->flags & KN_TYPE_MASK);
}

// The hierarchy a node belongs to: the one of its nearest directory (itself, or its
// parent; files and links keep none of their own).
inline kernfs_root* kernfs_root_of(const kernfs_node* kn) {
  while (kernfs_type(kn) != KN_DIR && kn->parent) kn = kn->parent;
  return kn->dir.root;
}

// Makes the directory's children carry namespace tags (before any child is added).
void kernfs_enable_ns(kernfs_node* kn);
inline bool kernfs_ns_enabled(const kernfs_node* kn) { return kn->flags & KN_NS; }

// --- Names and paths ----------------------------------------------------------------------

// Copies the name ("/" for a root) into buf; the name's length.
int kernfs_name(kernfs_node* kn, char* buf, size_t buflen);
// The path from `from` (null: the hierarchy's root) to `to`, truncated to buflen - 1
// bytes; the length the whole text needs, or -EINVAL across hierarchies.
int kernfs_path_from_node(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen);
inline int kernfs_path(kernfs_node* kn, char* buf, size_t buflen) {
  return kernfs_path_from_node(kn, nullptr, buf, buflen);
}
// Append the name or the path to the current log line.
void pr_cont_kernfs_name(kernfs_node* kn);
void pr_cont_kernfs_path(kernfs_node* kn);
// The parent with a plain reference (null for a root).
kernfs_node* kernfs_get_parent(kernfs_node* kn);

// --- Lookup -----------------------------------------------------------------------------

kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns);
kernfs_node* kernfs_walk_and_get_ns(kernfs_node* parent, const char* path, const void* ns);
inline kernfs_node* kernfs_find_and_get(kernfs_node* parent, const char* name) {
  return kernfs_find_and_get_ns(parent, name, nullptr);
}
inline kernfs_node* kernfs_walk_and_get(kernfs_node* parent, const char* path) {
  return kernfs_walk_and_get_ns(parent, path, nullptr);
}

// --- References ---------------------------------------------------------------------------

void kernfs_get(kernfs_node* kn);
void kernfs_put(kernfs_node* kn);
kernfs_node* kernfs_get_active(kernfs_node* kn);
void kernfs_put_active(kernfs_node* kn);
// Lets a removal of the node finish while the current operation goes on; the operation
// unbreaks before returning to kernfs.
void kernfs_break_active_protection(kernfs_node* kn);
void kernfs_unbreak_active_protection(kernfs_node* kn);

// --- Hierarchies and nodes -----------------------------------------------------------------

kernfs_root* kernfs_create_root(const kernfs_syscall_ops* scops, unsigned flags, void* priv);
void kernfs_destroy_root(kernfs_root* root);

kernfs_node* kernfs_create_dir_ns(kernfs_node* parent, const char* name, umode_t mode, void* priv, const void* ns);
inline kernfs_node* kernfs_create_dir(kernfs_node* parent, const char* name, umode_t mode, void* priv) {
  return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}
// A permanently empty directory (mode 0555), e.g. for a file system to be mounted on.
kernfs_node* kernfs_create_empty_dir(kernfs_node* parent, const char* name);
kernfs_node* __kernfs_create_file(kernfs_node* parent, const char* name, umode_t mode, loff_t size,
                                  const kernfs_ops* ops, void* priv, const void* ns);
inline kernfs_node* kernfs_create_file_ns(kernfs_node* parent, const char* name, umode_t mode, loff_t size,
                                          const kernfs_ops* ops, void* priv, const void* ns) {
  return __kernfs_create_file(parent, name, mode, size, ops, priv, ns);
}
inline kernfs_node* kernfs_create_file(kernfs_node* parent, const char* name, umode_t mode, loff_t size,
                                       const kernfs_ops* ops, void* priv) {
  return __kernfs_create_file(parent, name, mode, size, ops, priv, nullptr);
}
kernfs_node* kernfs_create_link(kernfs_node* parent, const char* name, kernfs_node* target);

// Links a node made by kernfs_new_node into its parent.
[[nodiscard]] int kernfs_add_one(kernfs_node* kn);
// Activates every not yet activated node of the subtree.
void kernfs_activate(kernfs_node* kn);

// Removal: once it returns, no operation of the owner is entered again through the
// node or anything below it; it waits for calls in progress.
void kernfs_remove(kernfs_node* kn);
int kernfs_remove_by_name_ns(kernfs_node* parent, const char* name, const void* ns);
inline int kernfs_remove_by_name(kernfs_node* parent, const char* name) {
  return kernfs_remove_by_name_ns(parent, name, nullptr);
}
// From inside an operation of kn (holding its active reference): removes kn; true for
// the one caller that did.
bool kernfs_remove_self(kernfs_node* kn);

[[nodiscard]] int kernfs_rename_ns(kernfs_node* kn, kernfs_node* new_parent, const char* new_name,
                                   const void* new_ns);
[[nodiscard]] inline int kernfs_rename(kernfs_node* kn, kernfs_node* new_parent, const char* new_name) {
  return kernfs_rename_ns(kn, new_parent, new_name, kn->ns);
}

// Stores mode, owner, group and times (the CHG_* bits of the change) in the node.
[[nodiscard]] int kernfs_setattr(kernfs_node* kn, const attr_change* iattr);

// --- Open files and notification --------------------------------------------------------

// Signals that the file's content changed; any context.
void kernfs_notify(kernfs_node* kn);

// --- Mounts ------------------------------------------------------------------------------

const void* kernfs_super_ns(super_block* sb);
kernfs_root* kernfs_root_from_sb(super_block* sb);
kernfs_node* kernfs_node_from_dentry(dentry* d);
dentry* kernfs_node_dentry(kernfs_node* kn, super_block* sb);
super_block* kernfs_pin_sb(kernfs_root* root, const void* ns);
inode* kernfs_get_inode(super_block* sb, kernfs_node* kn);
// The root entry with a reference, or an error pointer; *new_sb_created (when given)
// tells whether a new super block was made (one per hierarchy and tag).
dentry* kernfs_mount_ns(fs_type* fs_type, int flags, kernfs_root* root, unsigned long magic,
                        bool* new_sb_created, const void* ns);
inline dentry* kernfs_mount(fs_type* fs_type, int flags, kernfs_root* root, unsigned long magic,
                            bool* new_sb_created) {
  return kernfs_mount_ns(fs_type, flags, root, magic, new_sb_created, nullptr);
}
void kernfs_kill_sb(super_block* sb);

// Start-up: the node cache.
void kernfs_init();

}  // namespace krevo
