// /proc entries (interim: the entries start-up creates, with their modes, operations and
// data, in one table; the proc file system that serves them to readers comes later).
#pragma once
#include <krevo/fs.h>
#include <krevo/types.h>

namespace krevo {

struct proc_dir_entry {
  const char* name;
  unsigned mode;
  proc_dir_entry* parent;  // null: the /proc root
  const file_operations* proc_fops;
  void* data;
};

// Creates the entry name under parent (null: the root): the entry, or null when the name
// is taken there or the table is full.
proc_dir_entry* proc_create_data(const char* name, unsigned mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data);
inline proc_dir_entry* proc_create(const char* name, unsigned mode, proc_dir_entry* parent,
                                   const file_operations* fops) {
  return proc_create_data(name, mode, parent, fops, nullptr);
}
// A directory name under parent (null: the root) of mode S_IFDIR | mode, 0555 when mode is
// 0: the entry, or null.
proc_dir_entry* proc_mkdir_mode(const char* name, unsigned mode, proc_dir_entry* parent);
inline proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) {
  return proc_mkdir_mode(name, 0, parent);
}
// The entry name directly under parent, or null.
proc_dir_entry* proc_lookup_entry(const char* name, proc_dir_entry* parent);
// Removes the entry name under parent, if there is one.
void remove_proc_entry(const char* name, proc_dir_entry* parent);

// The process a per-process entry's inode stands for, referenced, or null.
struct task_struct;
task_struct* get_proc_task(const inode* ino);

// Inode numbers for entries and name spaces, from 0xF0000000 up: 0, or -ENOSPC/-ENOMEM.
[[nodiscard]] int proc_alloc_inum(unsigned* inum);
void proc_free_inum(unsigned inum);

}  // namespace krevo
