// A file system for tests, made as mounting would make one: an instance with a root
// directory, the shrinker over its two caches, and one top-level mount of its root.
// Entries and open files on it are made with the caches' own calls. Kernel context;
// include after the host's headers and host_errno_off.h.
#pragma once
#include <cstddef>

#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/mount.h>

namespace krevo_test {

// Brings up the entry, inode and open-file caches as start-up does, and gives the first
// task's descriptor table and file-system context their first state (the tests of one
// program share the kernel's records). Kernel context, after bring_up_memory.
void bring_up_vfs();

// Brings up the page cache as start-up does (the radix-tree node pools and the page wait
// table), for file systems whose files live in it. Kernel context, after bring_up_memory.
void bring_up_pagecache();

// Finishes what the caches left for later while the board's memory is still there: the
// delayed file releases (and their queued work) and the grace-period frees. The kernel's
// own queues outlive a board, so every board that released a file or an entry calls it
// before it goes. Kernel context.
void tear_down_vfs();

struct TestFs {
  krevo::super_block* sb = nullptr;
  krevo::mount* mnt = nullptr;

  krevo::dentry* root() const { return sb->s_root; }
  krevo::vfsmount* vfsmnt() const { return &mnt->mnt; }
  krevo::path path_of(krevo::dentry* d) const { return {&mnt->mnt, d}; }
};

// A new instance (its operations may be null) whose times have the granularity in
// nanoseconds. The shrinker is registered: its halves are sb->s_shrink's operations.
// The mount is the top of a tree in the board's name space (the initial one, whose root
// is the first such mount), or with in_namespace false of a detached tree.
TestFs make_test_fs(const krevo::super_operations* ops = nullptr, unsigned time_gran = 1,
                    bool in_namespace = true);
// A new inode of the mode on the instance, its number from get_next_ino, hashed (kept
// cached after its last reference, as a disk file system's are).
krevo::inode* make_inode(const TestFs& fs, krevo::umode_t mode);
// A hashed child of dir named name, with a new inode of the mode (a negative entry when
// mode is 0); the caller holds the one reference.
krevo::dentry* add_entry(const TestFs& fs, krevo::dentry* dir, const char* name, krevo::umode_t mode);
// An open file on the entry (FM_* mode, the read and write permissions following it),
// referencing the entry and the mount; the caller holds the one reference.
krevo::filp* open_entry(const TestFs& fs, krevo::dentry* d, unsigned mode, const krevo::file_operations* fops);

// A read-only file whose contents are a copy of the bytes, on an entry of its own (for
// the kernel's readers of files); mode gives its FM_* bits (FM_READ for readable).
krevo::filp* memory_file(const TestFs& fs, const void* data, std::size_t n, unsigned mode = krevo::FM_READ);

// Makes the instance's root and mount the current task's root and working directory
// (the task gets a context of its own while it has none).
void enter_fs(const TestFs& fs);

// Gives the current task what opening files needs: an empty descriptor table of its own,
// a limit record allowing `nofile` descriptors (and files of any size), and the instance as its root and working
// directory (enter_fs). take_task_files undoes it (the records stay on the board).
void give_task_files(const TestFs& fs, unsigned long nofile);
void take_task_files();

}  // namespace krevo_test
