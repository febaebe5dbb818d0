// Sysctl entries, their registration in the sysctl tree (shown under /proc/sys) and the
// generic value handlers.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/rbtree.h>
#include <krevo/types.h>
#include <krevo/uidgid.h>
#include <krevo/wait_types.h>

namespace krevo {

struct ctl_table;
struct ctl_table_poll;
struct completion;
// A value handler: reads or writes (write set) the entry's variable as text through the
// user buffer; *lenp is the room in and the bytes handled out, *ppos the file position.
using proc_handler_t = int(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);

// One entry; an array of them ends with an entry whose procname is null. A directory
// entry has the directory type in mode and (nested registrations only) its entries in
// child; a link entry (made by the tree itself) has the link type and its ctl_table_root
// in data.
struct ctl_table {
  const char* procname;
  void* data;
  int maxlen;  // the value's size in bytes
  unsigned short mode;
  ctl_table* child;
  proc_handler_t* proc_handler;
  ctl_table_poll* poll;  // change notification for pollers, or null
  void* extra1;          // for the handler (usually the minimum and maximum)
  void* extra2;
};

// The change counter of a value that pollers watch; whoever changes the value calls
// proc_sys_poll_notify.
struct ctl_table_poll {
  atomic_t event;
  wait_queue_head wait;
};
void proc_sys_poll_notify(ctl_table_poll* poll);

struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;

// Links one entry of a header into its directory's tree.
struct ctl_node {
  rb_node node;
  ctl_table_header* header;
};

// One registered flat table (or one directory's own entry, or a nested registration's
// container). The counters and the links are changed under sysctl_lock.
struct ctl_table_header {
  ctl_table* table;
  int used;   // operations in progress on its entries
  int count;  // references to this memory: the registration and each inode made from it
  int nreg;   // registrations and walks that keep it linked into its directory
  completion* unregistering;  // while an unregistration waits for users; then non-null
  ctl_table* ctl_table_arg;   // what the registration was given (or made)
  ctl_table_root* root;
  ctl_table_set* set;
  ctl_dir* parent;  // the directory it is linked into, null while unlinked
  ctl_node* node;   // one per entry, right behind the header
  rcu_head rcu;     // frees it after a grace period once count is 0
};

// A directory: its own entry (header.table[0]) and every entry linked into it, in name
// order (a shorter name before a longer one with the same leading bytes).
struct ctl_dir {
  ctl_table_header header;
  rb_root entries;
};

// One tree. is_seen (null: always) tells whether the current process sees the set.
struct ctl_table_set {
  int (*is_seen)(ctl_table_set* set);
  ctl_dir dir;
};

// The owner of one or more sets: lookup picks the current process's set (null: the
// default set), set_ownership the owner of a new inode (null: 0 and 0), permissions the
// effective mode of an entry (null: its mode).
struct ctl_table_root {
  ctl_table_set default_set;
  ctl_table_set* (*lookup)(ctl_table_root* root);
  void (*set_ownership)(ctl_table_header* head, ctl_table* table, kuid_t* uid, kgid_t* gid);
  int (*permissions)(ctl_table_header* head, ctl_table* table);
};

// One component of a register_sysctl_paths path; the list ends with a null procname.
struct ctl_path {
  const char* procname;
};

// The tree shown at /proc/sys.
extern ctl_table_root sysctl_table_root;
// A table holding only the terminator: registered at a path, it marks that directory as
// permanently empty.
extern ctl_table sysctl_mount_point[];

// Registration. Each returns the header, or null after logging why (nothing of a failed
// registration stays visible).
//   register_sysctl          a flat table (no child entries) at a slash-separated path
//   __register_sysctl_table  the same in a given set
//   register_sysctl_paths    a nested table (entries with child are directories) below
//                            a path list
//   register_sysctl_table    a nested table at the top
ctl_table_header* register_sysctl(const char* path, ctl_table* table);
ctl_table_header* __register_sysctl_table(ctl_table_set* set, const char* path, ctl_table* table);
ctl_table_header* __register_sysctl_paths(ctl_table_set* set, const ctl_path* path, ctl_table* table);
ctl_table_header* register_sysctl_paths(const ctl_path* path, ctl_table* table);
ctl_table_header* register_sysctl_table(ctl_table* table);
// Undoes any of the above (null is ignored); waits for operations in progress on the
// entries, so it may sleep.
void unregister_sysctl_table(ctl_table_header* header);

void setup_sysctl_set(ctl_table_set* set, ctl_table_root* root, int (*is_seen)(ctl_table_set*));
void retire_sysctl_set(ctl_table_set* set);
void register_sysctl_root(ctl_table_root* root);

// Registers the base tables ("kernel", "vm", "fs", "debug", "dev"); /proc/sys's set-up
// calls it once.
int sysctl_init();

// The write policy for writes at a non-zero file position ("sysctl_writes_strict"):
// legacy (taken as if at position 0), warn (the same, with a warning once per boot),
// strict (numbers: nothing changes, the length counts as written; strings: the write
// continues the string at the position).
constexpr int SYSCTL_WRITES_LEGACY = -1, SYSCTL_WRITES_WARN = 0, SYSCTL_WRITES_STRICT = 1;
extern int sysctl_writes_strict;

// Core-dump settings the safety check reads: "fs.suid_dumpable" (2: dumps of set-id
// programs readable by root only) and "kernel.core_pattern".
constexpr int SUID_DUMP_DISABLE = 0, SUID_DUMP_USER = 1, SUID_DUMP_ROOT = 2;
constexpr int CORENAME_MAX_SIZE = 128;
extern int suid_dumpable;
extern char core_pattern[CORENAME_MAX_SIZE];

// The generic handlers. Numbers are read in base-0 notation (0x hexadecimal, 0 octal),
// at most 21 characters each, separated by white space; values are shown separated by
// tabs and closed by a newline. A write longer than 4095 bytes is cut there. Each returns
// 0 or a negative error, with *lenp the bytes consumed or produced and *ppos advanced.
//   proc_dointvec          maxlen / 4 signed 32-bit values
//   proc_douintvec         unsigned 32-bit values (a negative write is refused)
//   proc_dointvec_minmax   signed values within *extra1 .. *extra2 (each bound if given)
//   proc_dointvec_jiffies  jiffies shown in seconds; _userhz_ in 1/100 s; _ms_ in ms
//   proc_doulongvec_minmax unsigned longs within the bounds; values out of range or
//                          negative leave their element alone without an error
//   proc_dostring          a string of at most maxlen - 1 characters
//   proc_do_large_bitmap   a bitmap of maxlen bits (data points at its pointer) as a
//                          list of bits and ranges ("1-3,7")
//   proc_taint             the taint mask; a write adds flags (needs CAP_SYS_ADMIN)
int proc_dointvec(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);
proc_handler_t proc_douintvec, proc_dointvec_minmax, proc_dointvec_jiffies,
    proc_dointvec_userhz_jiffies, proc_dointvec_ms_jiffies, proc_doulongvec_minmax,
    proc_doulongvec_ms_jiffies_minmax, proc_dostring, proc_do_large_bitmap, proc_taint,
    proc_dointvec_minmax_sysadmin, proc_dointvec_minmax_coredump, proc_dostring_coredump;

}  // namespace krevo
