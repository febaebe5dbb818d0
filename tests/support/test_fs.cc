#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_errno_off.h"
#include "test_fs.h"
#include <krevo/cred.h>
#include <krevo/fdtable.h>
#include <krevo/fs_struct.h>
#include <krevo/list_lru.h>
#include <krevo/sched.h>
#include <krevo/shrinker.h>
#include <krevo/slab.h>
#include <krevo/uaccess.h>
#include <krevo/workqueue.h>
#include "../../fs/internal.h"

namespace krevo_test {

using namespace krevo;

namespace {

// The instance's shrinker: what both caches could give back, and a scan shared between
// them in proportion, entries first (their references pin inodes).
super_block* sb_of(shrinker* s) { return container_of(s, super_block, s_shrink); }

unsigned long test_fs_count(shrinker* s, shrink_control*) {
  super_block* sb = sb_of(s);
  return list_lru_count(&sb->s_dentry_lru) + list_lru_count(&sb->s_inode_lru);
}

unsigned long test_fs_scan(shrinker* s, shrink_control* sc) {
  super_block* sb = sb_of(s);
  unsigned long dentries = list_lru_count(&sb->s_dentry_lru), inodes = list_lru_count(&sb->s_inode_lru);
  unsigned long total = dentries + inodes + 1;
  unsigned long todo = sc->nr_to_scan;
  shrink_control part = *sc;
  part.nr_to_scan = todo * dentries / total + 1;
  unsigned long freed = static_cast<unsigned long>(prune_dcache_sb(sb, &part));
  part.nr_to_scan = todo * inodes / total + 1;
  freed += static_cast<unsigned long>(prune_icache_sb(sb, &part));
  return freed;
}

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
  vfs_caches_init_early();
  vfs_caches_init();
}

namespace {

// The instances made on this board, whose shrinkers sit on the kernel's list.
constexpr int kMaxInstances = 64;
super_block* instances[kMaxInstances];
int nr_instances;

}  // namespace

void tear_down_vfs() {
  flush_delayed_fput();
  (void)cancel_delayed_work_sync(&delayed_fput_work);
  rcu_barrier();
  for (int i = 0; i < nr_instances; i++) unregister_shrinker(&instances[i]->s_shrink);
  nr_instances = 0;
}

TestFs make_test_fs(const super_operations* ops, unsigned time_gran, bool in_namespace) {
  TestFs fs;
  super_block* sb = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_KERNEL));
  if (!sb) std::abort();
  static const super_operations no_ops{};
  static const fs_type type{"testfs", 0};
  sb->s_op = ops ? ops : &no_ops;
  sb->s_type = &type;
  sb->s_flags = MS_ACTIVE;
  sb->s_time_gran = time_gran;
  sb->s_maxbytes = 0x7fffffffffffffffll;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_dev = 0x00100001;
  std::strcpy(sb->s_id, "testfs");
  init_rwsem(&sb->s_umount);
  mutex_init(&sb->s_vfs_rename_mutex);
  spin_lock_init(&sb->s_inode_list_lock);
  INIT_LIST_HEAD(&sb->s_inodes);
  INIT_HLIST_BL_HEAD(&sb->s_anon);
  if (list_lru_init(&sb->s_dentry_lru) || list_lru_init(&sb->s_inode_lru)) std::abort();
  sb->s_shrink.count_objects = test_fs_count;
  sb->s_shrink.scan_objects = test_fs_scan;
  sb->s_shrink.seeks = DEFAULT_SEEKS;
  if (nr_instances == kMaxInstances || register_shrinker(&sb->s_shrink)) std::abort();
  instances[nr_instances++] = sb;
  fs.sb = sb;
  sb->s_root = d_make_root(make_inode(fs, S_IFDIR | 0755));
  if (!sb->s_root) std::abort();

  mount* m = static_cast<mount*>(kzalloc(sizeof(mount), GFP_KERNEL));
  if (!m) std::abort();
  m->mnt_parent = m;
  m->mnt_mountpoint = sb->s_root;
  m->mnt.mnt_root = sb->s_root;
  m->mnt.mnt_sb = sb;
  m->mnt_count.store(1, mo::relaxed);
  // The name space is only ever compared with null here: any kernel address stands for one.
  if (in_namespace) m->mnt_ns = static_cast<mnt_namespace*>(kzalloc(64, GFP_KERNEL));
  fs.mnt = m;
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
  sig->rlim[RLIMIT_NOFILE].rlim_cur = sig->rlim[RLIMIT_NOFILE].rlim_max = nofile;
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
