// The mount listings of a process ("mounts", "mountinfo", "mountstats"): sequence files
// over its mount name space, each line seen from the process's root, polled for changes
// of the name space; and the saved option strings of instances that keep their options
// as text.
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/kernel.h>
#include <krevo/mount.h>
#include <krevo/nsproxy.h>
#include <krevo/poll.h>
#include <krevo/proc_fs.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include "internal.h"
#include "pnode.h"

namespace krevo {

namespace {

// Names in the listings keep their fields apart by blanks and lines by newlines.
constexpr const char* kEscaped = " \t\n\\";

using mount_printer = int (*)(seq_file* m, vfsmount* mnt);

struct proc_mounts {
  mnt_namespace* ns;
  path root;
  mount_printer show;
  void* cached_mount;
  u64 cached_event;
  loff_t cached_index;
};

void mangle(seq_file* m, const char* s) { seq_escape(m, s, kEscaped); }

struct flag_text {
  unsigned long flag;
  const char* text;
};

constexpr flag_text kSbOptions[] = {
    {MS_SYNCHRONOUS, ",sync"}, {MS_DIRSYNC, ",dirsync"}, {MS_MANDLOCK, ",mand"}, {MS_LAZYTIME, ",lazytime"}};
constexpr flag_text kMntOptions[] = {{MNT_NOSUID, ",nosuid"},       {MNT_NODEV, ",nodev"},
                                     {MNT_NOEXEC, ",noexec"},       {MNT_NOATIME, ",noatime"},
                                     {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"}};

template <size_t N>
void show_flags(seq_file* m, unsigned long flags, const flag_text (&table)[N]) {
  for (const flag_text& t : table) {
    if (flags & t.flag) seq_puts(m, t.text);
  }
}

// The device field: the instance's own text, the escaped device name, or "none".
int show_device(seq_file* m, super_block* sb, mount* r) {
  if (sb->s_op->show_devname) return sb->s_op->show_devname(m, r->mnt.mnt_root);
  mangle(m, r->mnt_devname ? r->mnt_devname : "none");
  return 0;
}

int show_vfsmnt(seq_file* m, vfsmount* mnt) {
  auto* p = static_cast<proc_mounts*>(m->priv);
  mount* r = real_mount(mnt);
  path mnt_path = {mnt, mnt->mnt_root};
  super_block* sb = mnt->mnt_sb;
  int err = show_device(m, sb, r);
  if (err) return err;
  seq_putc(m, ' ');
  err = seq_path_root(m, &mnt_path, &p->root, kEscaped);
  if (err) return err;
  seq_putc(m, ' ');
  show_type(m, sb);
  seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
  show_flags(m, sb->s_flags, kSbOptions);
  show_flags(m, static_cast<unsigned long>(mnt->mnt_flags), kMntOptions);
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt->mnt_root);
  seq_puts(m, " 0 0\n");
  return err;
}

int show_mountinfo(seq_file* m, vfsmount* mnt) {
  auto* p = static_cast<proc_mounts*>(m->priv);
  mount* r = real_mount(mnt);
  super_block* sb = mnt->mnt_sb;
  path mnt_path = {mnt, mnt->mnt_root};
  seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
  int err = 0;
  if (sb->s_op->show_path) {
    err = sb->s_op->show_path(m, mnt->mnt_root);
    if (err) return err;
  } else {
    seq_dentry(m, mnt->mnt_root, kEscaped);
  }
  seq_putc(m, ' ');
  err = seq_path_root(m, &mnt_path, &p->root, kEscaped);
  if (err) return err;
  seq_puts(m, (mnt->mnt_flags & MNT_READONLY) ? " ro" : " rw");
  show_flags(m, static_cast<unsigned long>(mnt->mnt_flags), kMntOptions);
  if (IS_MNT_SHARED(r)) seq_printf(m, " shared:%i", r->mnt_group_id);
  if (IS_MNT_SLAVE(r)) {
    int master = r->mnt_master->mnt_group_id;
    int dom = get_dominating_id(r, &p->root);
    seq_printf(m, " master:%i", master);
    if (dom && dom != master) seq_printf(m, " propagate_from:%i", dom);
  }
  if (IS_MNT_UNBINDABLE(r)) seq_puts(m, " unbindable");
  seq_puts(m, " - ");
  show_type(m, sb);
  seq_putc(m, ' ');
  err = show_device(m, sb, r);
  if (err) return err;
  seq_puts(m, (sb->s_flags & MS_RDONLY) ? " ro" : " rw");
  show_flags(m, sb->s_flags, kSbOptions);
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt->mnt_root);
  seq_putc(m, '\n');
  return err;
}

int show_vfsstat(seq_file* m, vfsmount* mnt) {
  auto* p = static_cast<proc_mounts*>(m->priv);
  mount* r = real_mount(mnt);
  path mnt_path = {mnt, mnt->mnt_root};
  super_block* sb = mnt->mnt_sb;
  int err = 0;
  if (sb->s_op->show_devname) {
    seq_puts(m, "device ");
    err = sb->s_op->show_devname(m, mnt->mnt_root);
    if (err) return err;
  } else if (r->mnt_devname) {
    seq_puts(m, "device ");
    mangle(m, r->mnt_devname);
  } else {
    seq_puts(m, "no device");
  }
  seq_puts(m, " mounted on ");
  err = seq_path_root(m, &mnt_path, &p->root, kEscaped);
  if (err) return err;
  seq_putc(m, ' ');
  seq_puts(m, "with fstype ");
  show_type(m, sb);
  if (sb->s_op->show_stats) {
    seq_putc(m, ' ');
    err = sb->s_op->show_stats(m, mnt->mnt_root);
  }
  seq_putc(m, '\n');
  return err;
}

// --- The iterator: the name space's list, the position cached while nothing changes ----

void* m_start(seq_file* m, loff_t* pos) {
  auto* p = static_cast<proc_mounts*>(m->priv);
  down_read(&namespace_sem);
  if (p->cached_event == p->ns->event) {
    void* v = p->cached_mount;
    if (*pos == p->cached_index) return v;
    if (*pos == p->cached_index + 1) {
      v = seq_list_next(v, &p->ns->list, &p->cached_index);
      return p->cached_mount = v;
    }
  }
  p->cached_event = p->ns->event;
  p->cached_mount = seq_list_start(&p->ns->list, *pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

void* m_next(seq_file* m, void* v, loff_t* pos) {
  auto* p = static_cast<proc_mounts*>(m->priv);
  p->cached_mount = seq_list_next(v, &p->ns->list, pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

void m_stop(seq_file*, void*) { up_read(&namespace_sem); }

int m_show(seq_file* m, void* v) {
  auto* p = static_cast<proc_mounts*>(m->priv);
  mount* r = list_entry(static_cast<list_head*>(v), mount, mnt_list);
  return p->show(m, &r->mnt);
}

const seq_operations mounts_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = m_show};

int mounts_open_common(inode* ino, filp* file, mount_printer show) {
  task_struct* task = get_proc_task(ino);
  if (!task) return -EINVAL;
  task_lock(task);
  nsproxy* nsp = task->nsproxy;
  if (!nsp || !nsp->mnt_ns) {
    task_unlock(task);
    put_task_struct(task);
    return -EINVAL;
  }
  mnt_namespace* ns = nsp->mnt_ns;
  get_mnt_ns(ns);
  if (!task->fs) {
    task_unlock(task);
    put_task_struct(task);
    put_mnt_ns(ns);
    return -ENOENT;
  }
  path root;
  get_fs_root(task->fs, &root);
  task_unlock(task);
  put_task_struct(task);
  int ret = seq_open_private(file, &mounts_op, sizeof(proc_mounts));
  if (ret) {
    path_put(&root);
    put_mnt_ns(ns);
    return ret;
  }
  auto* m = static_cast<seq_file*>(file->private_data);
  m->poll_event = static_cast<int>(ns->event);
  auto* p = static_cast<proc_mounts*>(m->priv);
  p->ns = ns;
  p->root = root;
  p->show = show;
  p->cached_event = ~0ull;  // the first read walks afresh
  return 0;
}

int mounts_open(inode* ino, filp* file) { return mounts_open_common(ino, file, show_vfsmnt); }
int mountinfo_open(inode* ino, filp* file) { return mounts_open_common(ino, file, show_mountinfo); }
int mountstats_open(inode* ino, filp* file) { return mounts_open_common(ino, file, show_vfsstat); }

unsigned mounts_poll(filp* file, poll_table* wait) {
  auto* m = static_cast<seq_file*>(file->private_data);
  auto* p = static_cast<proc_mounts*>(m->priv);
  mnt_namespace* ns = p->ns;
  unsigned res = POLLIN | POLLRDNORM;
  poll_wait(file, &ns->poll, wait);
  int event = static_cast<int>(READ_ONCE(ns->event));
  if (m->poll_event != event) {
    m->poll_event = event;
    res |= POLLERR | POLLPRI;
  }
  return res;
}

int mounts_release(inode* ino, filp* file) {
  auto* m = static_cast<seq_file*>(file->private_data);
  auto* p = static_cast<proc_mounts*>(m->priv);
  path_put(&p->root);
  put_mnt_ns(p->ns);
  return seq_release_private(ino, file);
}

}  // namespace

void show_type(seq_file* m, super_block* sb) {
  mangle(m, sb->s_type->name);
  if (sb->s_subtype && sb->s_subtype[0]) {
    seq_putc(m, '.');
    mangle(m, sb->s_subtype);
  }
}

const file_operations proc_mounts_operations = {
    .llseek = seq_lseek, .read = seq_read, .poll = mounts_poll, .open = mounts_open, .release = mounts_release};
const file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek, .read = seq_read, .poll = mounts_poll, .open = mountinfo_open, .release = mounts_release};
const file_operations proc_mountstats_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = mountstats_open, .release = mounts_release};

// --- Saved option strings ------------------------------------------------------------------

void save_mount_options(super_block* sb, char* options) {
  BUG_ON(sb->s_options);
  char* copy = kstrdup(options, GFP_KERNEL);
  smp_wmb();
  WRITE_ONCE(sb->s_options, copy);
}

void replace_mount_options(super_block* sb, char* options) {
  char* old = sb->s_options;
  smp_wmb();
  WRITE_ONCE(sb->s_options, options);
  if (old) {
    synchronize_rcu();
    kfree(old);
  }
}

int generic_show_options(seq_file* m, dentry* root) {
  rcu_read_lock();
  const char* options = rcu_dereference(root->d_sb->s_options);
  if (options && options[0]) {
    seq_putc(m, ',');
    mangle(m, options);
  }
  rcu_read_unlock();
  return 0;
}

}  // namespace krevo
