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

}  // namespace krevo
