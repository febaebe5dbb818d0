// The sysctl tree's calls for the /proc inode code and the /proc/sys files.
#pragma once
#include <krevo/sysctl.h>

namespace krevo {

struct inode;
struct super_block;

// Guards every header's counters and unregistering, every directory's entries and every
// parent link. Nothing allocates or sleeps under it.
extern spinlock_t sysctl_lock;

// Takes the header in use (used + 1): the header, or ERR_PTR(-ENOENT) while it is being
// unregistered.
ctl_table_header* sysctl_head_grab(ctl_table_header* head);
// Ends a use; the last one of an unregistration in progress lets it go on.
void sysctl_head_finish(ctl_table_header* head);
// Drops a reference to the header's memory (an inode's); the last one frees it after a
// grace period.
void sysctl_head_put(ctl_table_header* head);

// The entry of the name (by length) in dir and its header in *phead, or null. Caller
// holds sysctl_lock.
ctl_table* find_entry(ctl_table_header** phead, ctl_dir* dir, const char* name, int namelen);
// The directory at dir's path in set: it, ERR_PTR(-ENOENT) or ERR_PTR(-ENOTDIR). Caller
// holds sysctl_lock.
ctl_dir* xlate_dir(ctl_table_set* set, ctl_dir* dir);
// Logs dir's path from the set's top ("/kernel/" for the kernel directory), as
// continuation text.
void sysctl_print_dir(ctl_dir* dir);

// The /proc/sys directory; called once by the /proc start-up.
int proc_sys_init();

}  // namespace krevo
