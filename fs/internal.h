// What the file-system core's files share with each other and with their tests: the two
// hash tables as start-up sized them, the inode-number batches, and the work that
// releases the delayed files.
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/list_bl.h>
#include <krevo/smp.h>
#include <krevo/workqueue.h>

namespace krevo {

// "Inode-cache": bucket = hash(super block, key) & i_hash_mask (see fs/inode.cc).
extern hlist_head* inode_hashtable;
extern unsigned i_hash_mask, i_hash_shift;

// get_next_ino's numbers: each processor's last one, and the end of the last batch
// handed out.
DECLARE_PER_CPU(unsigned, last_ino);
extern Atomic<unsigned> shared_last_ino;

// "Dentry cache": bucket = name hash >> d_hash_shift.
extern hlist_bl_head* dentry_hashtable;
extern unsigned d_hash_shift;

// Releases the files of the delayed list; queued one jiffy after the list stops being
// empty.
extern delayed_work delayed_fput_work;
// Runs the final releases of mounts queued from kernel threads; one jiffy after its list
// stops being empty.
extern delayed_work delayed_mntput_work;

// Every instance, oldest first, and the lock over it, every type's instance list and the
// passive counts.
extern list_head super_blocks;
extern spinlock_t sb_lock;
// The anonymous device numbers' start-up state.
void reset_anon_bdevs();

// "Mount-cache" and "Mountpoint-cache" (see fs/namespace.cc for the hashes).
extern hlist_head* mount_hashtable;
extern hlist_head* mountpoint_hashtable;
extern unsigned m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;

struct mount;
struct mountpoint;
struct mnt_namespace;
struct path;
struct dentry;
struct vfsmount;

// Unmount modes.
constexpr int UMOUNT_SYNC = 1, UMOUNT_PROPAGATE = 2, UMOUNT_CONNECTED = 4;
// Clone flags.
constexpr int CL_EXPIRE = 0x1, CL_SLAVE = 0x2, CL_COPY_UNBINDABLE = 0x4, CL_MAKE_SHARED = 0x8, CL_PRIVATE = 0x10,
              CL_SHARED_TO_SLAVE = 0x20, CL_UNPRIVILEGED = 0x40, CL_COPY_MNT_NS_FILE = 0x80,
              CL_COPY_ALL = CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE;
static_assert(CL_COPY_ALL == 0x84);

// Changes of a tree's shape; namespace_sem is held for writing (mount_lock as well for
// umount_tree).
void umount_tree(mount* m, int how);
[[nodiscard]] int count_mounts(mnt_namespace* ns, mount* m);
[[nodiscard]] int attach_recursive_mnt(mount* source, mount* dest, mountpoint* dest_mp, path* parent_path);
[[nodiscard]] int graft_tree(mount* m, mount* p, mountpoint* mp);
[[nodiscard]] int do_add_mount(mount* newmnt, path* p, int mnt_flags);
mount* clone_mnt(mount* old, dentry* root, int flag);
mount* copy_tree(mount* m, dentry* d, int flag);
void __detach_mounts(dentry* d);
void mnt_set_expiry(vfsmount* m, list_head* expiry_list);
void mark_mounts_for_expiry(list_head* mounts);
[[nodiscard]] int finish_automount(vfsmount* m, path* p);
void mnt_pin_kill(mount* m);
// The mount listings of a process, for its /proc entries "mounts", "mountinfo" and
// "mountstats" (the process is the entry's, get_proc_task).
struct file_operations;
extern const file_operations proc_mounts_operations, proc_mountinfo_operations, proc_mountstats_operations;

}  // namespace krevo
