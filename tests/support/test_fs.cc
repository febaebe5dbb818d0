#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host_errno_off.h"
#include "test_fs.h"
#include <krevo/cred.h>
#include <krevo/fdtable.h>
#include <krevo/fs_struct.h>
#include <krevo/list_lru.h>
#include <krevo/nsproxy.h>
#include <krevo/pagemap.h>
#include <krevo/percpu.h>
#include <krevo/radix-tree.h>
#include <krevo/sched.h>
#include <krevo/shrinker.h>
#include <krevo/slab.h>
#include <krevo/uaccess.h>
#include <krevo/workqueue.h>
#include "../../fs/internal.h"

namespace krevo_test {

using namespace krevo;

namespace {

struct memory_contents {
  std::size_t size;
  unsigned char bytes[];
};

krevo::ssize_t memory_read(filp* f, char __user* buf, size_t count, loff_t* pos) {
  auto* c = static_cast<memory_contents*>(f->private_data);
  if (*pos < 0) return -EINVAL;
  if (static_cast<std::size_t>(*pos) >= c->size) return 0;
  size_t n = std::min(count, static_cast<size_t>(c->size - static_cast<std::size_t>(*pos)));
  if (copy_to_user(buf, c->bytes + *pos, n)) return -EFAULT;
  *pos += static_cast<loff_t>(n);
  return static_cast<krevo::ssize_t>(n);
}

int memory_release(struct inode*, filp* f) {
  kfree(f->private_data);
  return 0;
}

const file_operations memory_fops = {
    .llseek = generic_file_llseek, .read = memory_read, .release = memory_release};

}  // namespace

void bring_up_vfs() {
  files_struct& f = init_files;
  f.users.counter = 1;
  f.resizing = false;
  f.table = &f.embedded_table;
  f.next_free_hint = 0;
  f.init_cloexec[0] = f.init_open[0] = f.init_full_words[0] = 0;
  std::memset(f.embedded_slots, 0, sizeof(f.embedded_slots));
  init_waitqueue_head(&f.resize_wait);
  spin_lock_init(&f.table_lock);
  init_fs.root = init_fs.pwd = {};
  init_fs.users = 1;
  // Start-up registers "sysfs" with its hierarchy in the board's memory: an earlier
  // board's registration goes, so that this board's start-up makes both anew.
  if (fs_type* t = get_fs_type("sysfs")) {
    put_filesystem(t);
    (void)unregister_filesystem(t);
    t->fs_supers.first = nullptr;
  }
  vfs_caches_init_early();
  vfs_caches_init();
}

void bring_up_pagecache() {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) *per_cpu_ptr(radix_tree_preloads, cpu) = {};
  radix_tree_init();
  pagecache_init();
}

namespace {

// What the next fill gives the new instance.
struct fill_params {
  const super_operations* ops;
  unsigned time_gran;
};

int test_fill_super(super_block* sb, void* data, int) {
  auto* p = static_cast<fill_params*>(data);
  static const super_operations no_ops{};
  sb->s_op = p->ops ? p->ops : &no_ops;
  sb->s_time_gran = p->time_gran;
  sb->s_maxbytes = 0x7fffffffffffffffll;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  TestFs fs;
  fs.sb = sb;
  sb->s_root = d_make_root(make_inode(fs, S_IFDIR | 0755));
  return sb->s_root ? 0 : -ENOMEM;
}

dentry* test_fs_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, test_fill_super);
}

fs_type test_fs_type = {.name = "testfs", .fs_flags = 0, .mount = test_fs_mount, .kill_sb = kill_litter_super};

}  // namespace

void tear_down_vfs() {
  flush_delayed_fput();
  (void)cancel_delayed_work_sync(&delayed_fput_work);
  flush_delayed_mntput();
  (void)cancel_delayed_work_sync(&delayed_mntput_work);
  rcu_barrier();
  // The instances still alive keep their shrinkers on the kernel's list.
  super_block* sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (shrinker_registered(&sb->s_shrink)) unregister_shrinker(&sb->s_shrink);
  }
  // The type's instance list goes with the board's memory.
  test_fs_type.fs_supers.first = nullptr;
  INIT_LIST_HEAD(&super_blocks);
  init_nsproxy.mnt_ns = nullptr;
}

TestFs make_test_fs(const super_operations* ops, unsigned time_gran, bool in_namespace) {
  TestFs fs;
  fill_params params{ops, time_gran};
  vfsmount* m = vfs_kern_mount(&test_fs_type, 0, "testfs", &params);
  if (IS_ERR(m)) std::abort();
  fs.sb = m->mnt_sb;
  fs.mnt = real_mount(m);
  if (in_namespace) {
    // The board's one name space: the first such mount is its root, and it is the
    // initial one, which tasks without a proxy of their own see.
    mnt_namespace* ns = init_nsproxy.mnt_ns;
    if (!ns) {
      ns = static_cast<mnt_namespace*>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL));
      if (!ns) std::abort();
      atomic_set(&ns->count, 1);
      INIT_LIST_HEAD(&ns->list);
      init_waitqueue_head(&ns->poll);
      ns->root = fs.mnt;
      ns->user_ns = &init_user_ns;
      init_nsproxy.mnt_ns = ns;
    }
    list_add_tail(&fs.mnt->mnt_list, &ns->list);
    ns->mounts++;
    fs.mnt->mnt_ns = ns;
  }
  return fs;
}

inode* make_inode(const TestFs& fs, umode_t mode) {
  inode* ino = new_inode(fs.sb);
  if (!ino) std::abort();
  ino->i_ino = get_next_ino();
  ino->i_mode = mode;
  insert_inode_hash(ino);
  return ino;
}

dentry* add_entry(const TestFs& fs, dentry* dir, const char* name, umode_t mode) {
  dentry* d = d_alloc_name(dir, name);
  if (!d) std::abort();
  d_add(d, mode ? make_inode(fs, mode) : nullptr);
  return d;
}

filp* open_entry(const TestFs& fs, dentry* d, unsigned mode, const file_operations* fops) {
  path p = fs.path_of(d);
  path_get(&p);
  filp* f = alloc_file(&p, mode, fops);
  if (IS_ERR(f)) std::abort();
  return f;
}

filp* memory_file(const TestFs& fs, const void* data, std::size_t n, unsigned mode) {
  static unsigned serial;
  char name[24];
  std::snprintf(name, sizeof(name), "memory-%u", ++serial);
  dentry* d = add_entry(fs, fs.root(), name, S_IFREG | 0644);
  d->d_inode->i_size = static_cast<loff_t>(n);
  auto* c = static_cast<memory_contents*>(kmalloc(sizeof(memory_contents) + n, GFP_KERNEL));
  if (!c) std::abort();
  c->size = n;
  std::memcpy(c->bytes, data, n);
  filp* f = open_entry(fs, d, mode | FM_SEEK | FM_PREAD, &memory_fops);
  f->private_data = c;
  dput(d);
  return f;
}

void give_task_files(const TestFs& fs, unsigned long nofile) {
  task_struct* t = current;
  auto* sig = static_cast<signal_struct*>(kzalloc(sizeof(signal_struct), GFP_KERNEL));
  if (!sig) std::abort();
  new (sig) signal_struct{};
  sig->rlim[RLIMIT_NOFILE].rlim_cur = sig->rlim[RLIMIT_NOFILE].rlim_max = nofile;
  sig->rlim[RLIMIT_FSIZE].rlim_cur = sig->rlim[RLIMIT_FSIZE].rlim_max = RLIM_INFINITY;
  t->signal = sig;
  int err = 0;
  t->files = dup_fd(&init_files, &err);
  if (!t->files) std::abort();
  t->fs = nullptr;
  enter_fs(fs);
}

void take_task_files() {
  task_struct* t = current;
  t->files = nullptr;
  t->signal = nullptr;
  t->fs = nullptr;
}

void enter_fs(const TestFs& fs) {
  task_struct* t = current;
  if (!t->fs) {
    auto* own = static_cast<fs_struct*>(kzalloc(sizeof(fs_struct), GFP_KERNEL));
    if (!own) std::abort();
    own->users = 1;
    spin_lock_init(&own->lock);
    own->umask = 022;
    t->fs = own;
  }
  path root = fs.path_of(fs.root());
  set_fs_root(t->fs, &root);
  set_fs_pwd(t->fs, &root);
}

}  // namespace krevo_test
