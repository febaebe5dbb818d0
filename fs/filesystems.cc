// The registry of file-system types: one list in registration order, found by name,
// shown in /proc/filesystems and through sysfs(2).
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/kmod.h>
#include <krevo/printk.h>
#include <krevo/lock_guard.h>
#include <krevo/module.h>
#include <krevo/namei.h>
#include <krevo/proc_fs.h>
#include <krevo/rcupdate.h>
#include <krevo/seq_file.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>
#include <krevo/uaccess.h>

namespace krevo {

namespace {

fs_type* file_systems;
DEFINE_RWLOCK(file_systems_lock);

// The link that points at the type called exactly name[0, len), or the empty link at
// the end of the list.
fs_type** find_filesystem(const char* name, size_t len) {
  fs_type** p;
  for (p = &file_systems; *p; p = &(*p)->next) {
    if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len]) break;
  }
  return p;
}

fs_type* __get_fs_type(const char* name, size_t len) {
  ReadLockGuard g(file_systems_lock);
  fs_type* fs = *find_filesystem(name, len);
  if (fs && !try_module_get(fs->owner)) fs = nullptr;
  return fs;
}

const char* dev_field(const fs_type* t) { return (t->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev"; }

}  // namespace

void get_filesystem(fs_type* type) { __module_get(type->owner); }
void put_filesystem(fs_type* type) { module_put(type->owner); }

int register_filesystem(fs_type* type) {
  BUG_ON(strchr(type->name, '.'));
  if (type->next) return -EBUSY;
  WriteLockGuard g(file_systems_lock);
  fs_type** p = find_filesystem(type->name, strlen(type->name));
  if (*p) return -EBUSY;
  *p = type;
  return 0;
}

int unregister_filesystem(fs_type* type) {
  write_lock(&file_systems_lock);
  for (fs_type** tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
    if (*tmp == type) {
      *tmp = type->next;
      type->next = nullptr;
      write_unlock(&file_systems_lock);
      synchronize_rcu();
      return 0;
    }
  }
  write_unlock(&file_systems_lock);
  return -EINVAL;
}

fs_type* get_fs_type(const char* name) {
  const char* dot = strchr(name, '.');
  size_t len = dot ? static_cast<size_t>(dot - name) : strlen(name);
  fs_type* fs = __get_fs_type(name, len);
  if (!fs && request_module("fs-%.*s", static_cast<int>(len), name) == 0) fs = __get_fs_type(name, len);
  if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
    put_filesystem(fs);
    fs = nullptr;
  }
  return fs;
}

// A line is written while the text is shorter than this (a page less 80 bytes).
constexpr int kFilesystemListBound = 4096 - 80;

int get_filesystem_list(char* buf) {
  int len = 0;
  ReadLockGuard g(file_systems_lock);
  for (fs_type* t = file_systems; t && len < kFilesystemListBound; t = t->next)
    len += sprintf(buf + len, "%s\t%s\n", dev_field(t), t->name);
  return len;
}

int filesystems_proc_show(seq_file* m, void*) {
  ReadLockGuard g(file_systems_lock);
  for (fs_type* t = file_systems; t; t = t->next) seq_printf(m, "%s\t%s\n", dev_field(t), t->name);
  return 0;
}

namespace {

int fs_index(const char __user* uname) {
  filename* name = getname(uname);
  if (IS_ERR(name)) return static_cast<int>(PTR_ERR(name));
  int err = -EINVAL, index = 0;
  {
    ReadLockGuard g(file_systems_lock);
    for (fs_type* t = file_systems; t; t = t->next, index++) {
      if (strcmp(t->name, name->name) == 0) {
        err = index;
        break;
      }
    }
  }
  putname(name);
  return err;
}

int fs_name(unsigned index, char __user* buf) {
  fs_type* t;
  {
    ReadLockGuard g(file_systems_lock);
    for (t = file_systems; t && index > 0; t = t->next) index--;
    if (t && !try_module_get(t->owner)) t = nullptr;
  }
  if (!t) return -EINVAL;
  // The type is pinned by its module reference while its name is copied out.
  int res = copy_to_user(buf, t->name, strlen(t->name) + 1) ? -EFAULT : 0;
  put_filesystem(t);
  return res;
}

int fs_maxindex() {
  int index = 0;
  ReadLockGuard g(file_systems_lock);
  for (fs_type* t = file_systems; t; t = t->next) index++;
  return index;
}

int filesystems_proc_open(inode*, filp* f) { return single_open(f, filesystems_proc_show, nullptr); }

const file_operations filesystems_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = filesystems_proc_open, .release = single_release};

}  // namespace

int proc_filesystems_init() {
  proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
  return 0;
}
device_initcall(proc_filesystems_init);

long sys_sysfs(int option, unsigned long arg1, unsigned long arg2) {
  switch (option) {
    case 1:
      return fs_index(reinterpret_cast<const char __user*>(arg1));
    case 2:
      return fs_name(static_cast<unsigned>(arg1), reinterpret_cast<char __user*>(arg2));
    case 3:
      return fs_maxindex();
    default:
      return -EINVAL;
  }
}

}  // namespace krevo
