// The per-process directories of /proc: one directory per process below the root, named
// by its number, and in it "task" with one directory per thread. They are not registered
// entries: lookups and listings make them from the two fixed tables below, and each inode
// keeps a reference on its task's pid record, so that it outlives the task without
// keeping the task alive.
#include "base.h"

#include <krevo/binfmts.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/lock_guard.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/printk.h>
#include <krevo/ptrace.h>
#include <krevo/rcupdate.h>
#include <krevo/seq_file.h>
#include <krevo/string.h>
#include <krevo/sysctl.h>
#include <krevo/wait.h>

#include "../internal.h"

namespace krevo {

// One row of a per-process directory.
struct pid_table_entry {
  const char* name;
  int len;
  umode_t mode;
  const inode_operations* iop;  // null: proc_def_inode_operations
  const file_operations* fop;
  proc_op op;
};

namespace {

// Root listing positions: "self", "thread-self", then process n at pid_pos_base + n.
constexpr loff_t pid_pos_self = 256, pid_pos_thread_self = 257, pid_pos_base = 258;
constexpr loff_t pid_pos_end = pid_pos_base + PID_MAX_LIMIT;

// --- Files whose contents are not built yet ----------------------------------------------

// They are listed and can be looked up and stat-ed; opening them, following the links
// among them or looking names up in the directories among them fails.
int pending_open(inode*, filp*) { return -EOPNOTSUPP; }
const file_operations proc_pid_pending_operations = {.open = pending_open};
const char* pending_get_link(dentry*, inode*, deferred_call*) { return ERR_PTR<const char>(-EOPNOTSUPP); }
dentry* pending_lookup(inode*, dentry*, unsigned) { return ERR_PTR<dentry>(-ENOENT); }
const inode_operations proc_pid_pending_dir_inode_operations = {.lookup = pending_lookup, .setattr = proc_setattr};
const inode_operations proc_pid_pending_link_inode_operations = {.get_link = pending_get_link,
                                                                 .setattr = proc_setattr};

template <size_t N>
constexpr pid_table_entry row(const char (&name)[N], umode_t mode, const inode_operations* iop,
                              const file_operations* fop, proc_op op = {}) {
  return {name, static_cast<int>(N - 1), mode, iop, fop, op};
}
template <size_t N>
constexpr pid_table_entry dir_row(const char (&name)[N], umode_t perm, const inode_operations* iop,
                                  const file_operations* fop) {
  return row(name, S_IFDIR | perm, iop, fop);
}
template <size_t N>
constexpr pid_table_entry reg_row(const char (&name)[N], umode_t perm, const file_operations* fop) {
  return row(name, S_IFREG | perm, nullptr, fop);
}
// Not built yet: a directory or file that fails to open, a link that cannot be followed.
template <size_t N>
constexpr pid_table_entry pending_dir(const char (&name)[N], umode_t perm) {
  return dir_row(name, perm, &proc_pid_pending_dir_inode_operations, &proc_pid_pending_operations);
}
template <size_t N>
constexpr pid_table_entry pending_reg(const char (&name)[N], umode_t perm) {
  return reg_row(name, perm, &proc_pid_pending_operations);
}
template <size_t N>
constexpr pid_table_entry pending_lnk(const char (&name)[N]) {
  return row(name, S_IFLNK | 0777, &proc_pid_pending_link_inode_operations, nullptr);
}

dentry* proc_task_lookup(inode* dir, dentry* d, unsigned flags);
int proc_task_readdir(filp* file, readdir_context* ctx);
int proc_task_getattr(vfsmount* mnt, dentry* d, inode_stat* stat);

const inode_operations proc_task_inode_operations = {.lookup = proc_task_lookup,
                                                     .permission = proc_pid_permission,
                                                     .setattr = proc_setattr,
                                                     .getattr = proc_task_getattr};
const file_operations proc_task_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = proc_task_readdir};

// The process directory, in listing order.
constexpr pid_table_entry tgid_base_stuff[] = {
    dir_row("task", 0555, &proc_task_inode_operations, &proc_task_operations),
    pending_dir("fd", 0500),
    pending_dir("map_files", 0500),
    pending_dir("fdinfo", 0500),
    pending_dir("ns", 0511),
    dir_row("net", 0555, &proc_net_inode_operations, &proc_net_operations),
    pending_reg("environ", 0400),
    pending_reg("auxv", 0400),
    pending_reg("status", 0444),
    pending_reg("personality", 0400),
    pending_reg("limits", 0444),
    pending_reg("comm", 0644),
    pending_reg("syscall", 0400),
    pending_reg("cmdline", 0444),
    pending_reg("stat", 0444),
    pending_reg("statm", 0444),
    pending_reg("maps", 0444),
    pending_reg("mem", 0600),
    pending_lnk("cwd"),
    pending_lnk("root"),
    pending_lnk("exe"),
    reg_row("mounts", 0444, &proc_mounts_operations),
    reg_row("mountinfo", 0444, &proc_mountinfo_operations),
    reg_row("mountstats", 0400, &proc_mountstats_operations),
    pending_reg("clear_refs", 0200),
    pending_reg("smaps", 0444),
    pending_reg("pagemap", 0400),
    pending_reg("wchan", 0444),
    pending_reg("cpuset", 0444),
    pending_reg("cgroup", 0444),
    pending_reg("oom_score", 0444),
    pending_reg("oom_adj", 0644),
    pending_reg("oom_score_adj", 0644),
    pending_reg("coredump_filter", 0644),
    pending_reg("timerslack_ns", 0666),
};

// A thread directory: the process rows without task, map_files, mountstats,
// coredump_filter and timerslack_ns.
constexpr pid_table_entry tid_base_stuff[] = {
    pending_dir("fd", 0500),
    pending_dir("fdinfo", 0500),
    pending_dir("ns", 0511),
    dir_row("net", 0555, &proc_net_inode_operations, &proc_net_operations),
    pending_reg("environ", 0400),
    pending_reg("auxv", 0400),
    pending_reg("status", 0444),
    pending_reg("personality", 0400),
    pending_reg("limits", 0444),
    pending_reg("comm", 0644),
    pending_reg("syscall", 0400),
    pending_reg("cmdline", 0444),
    pending_reg("stat", 0444),
    pending_reg("statm", 0444),
    pending_reg("maps", 0444),
    pending_reg("mem", 0600),
    pending_lnk("cwd"),
    pending_lnk("root"),
    pending_lnk("exe"),
    reg_row("mounts", 0444, &proc_mounts_operations),
    reg_row("mountinfo", 0444, &proc_mountinfo_operations),
    pending_reg("clear_refs", 0200),
    pending_reg("smaps", 0444),
    pending_reg("pagemap", 0400),
    pending_reg("wchan", 0444),
    pending_reg("cpuset", 0444),
    pending_reg("cgroup", 0444),
    pending_reg("oom_score", 0444),
    pending_reg("oom_adj", 0644),
    pending_reg("oom_score_adj", 0644),
};

constexpr unsigned table_rows(const auto& table) { return sizeof(table) / sizeof(table[0]); }
static_assert(table_rows(tgid_base_stuff) == 35 && table_rows(tid_base_stuff) == 30);

// 2 plus the directory rows.
template <size_t N>
constexpr unsigned pid_entry_nlink(const pid_table_entry (&table)[N]) {
  unsigned n = 2;
  for (const pid_table_entry& e : table)
    if (S_ISDIR(e.mode)) n++;
  return n;
}
static_assert(pid_entry_nlink(tgid_base_stuff) == 8 && pid_entry_nlink(tid_base_stuff) == 6);

// Each thread row has the kind and mode of the process row of its name.
constexpr bool same_str(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}
constexpr bool tid_rows_match() {
  for (const pid_table_entry& t : tid_base_stuff) {
    bool found = false;
    for (const pid_table_entry& g : tgid_base_stuff)
      if (same_str(t.name, g.name)) found = g.mode == t.mode;
    if (!found) return false;
  }
  return true;
}
static_assert(tid_rows_match());

// --- Tasks, owners and visibility --------------------------------------------------------

// Whether the task's address space may be dumped by its user.
bool task_dumpable(task_struct* task) {
  int dumpable = SUID_DUMP_DISABLE;
  task_lock(task);
  if (task->mm) dumpable = get_dumpable(task->mm);
  task_unlock(task);
  return dumpable == SUID_DUMP_USER;
}

// The owner of a per-process inode: the task's effective ids when it is dumpable or when
// the inode is a plain directory of mode 0555 (process, "task" and "net"); else root.
void task_dump_owner(task_struct* task, umode_t mode, kuid_t* uid, kgid_t* gid) {
  *uid = GLOBAL_ROOT_UID;
  *gid = GLOBAL_ROOT_GID;
  if (mode != (S_IFDIR | 0555) && !task_dumpable(task)) return;
  RcuReadGuard g;
  const cred* c = __task_cred(task);
  *uid = c->euid;
  *gid = c->egid;
}

bool proc_inode_is_dead(const inode* ino) {
  pid* p = proc_pid(ino);
  return !p || !READ_ONCE(p->tasks[PIDTYPE_PID].first);
}

bool same_thread_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }
bool has_group_leader_pid(task_struct* t) { return task_pid(t) == task_pid(t->group_leader); }
task_struct* next_thread(task_struct* t) { return list_entry(READ_ONCE(t->thread_group.next), task_struct, thread_group); }

// A dentry freshly bound by an instantiate routine: per-process rules, then one
// revalidation (the task may have died meanwhile: -ENOENT, and the next walk drops it).
int bind_pid_dentry(dentry* d, inode* ino) {
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, ino);
  return pid_revalidate(d, 0) ? 0 : -ENOENT;
}

dentry* lookup_result(int err) { return err ? ERR_PTR<dentry>(err) : nullptr; }

// "." at position 0, ".." (the parent dentry's inode, read under the dentry's lock) at
// 1; false when the consumer refused one.
bool pid_emit_dots(filp* file, readdir_context* ctx) {
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR)) return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    dentry* d = file->path.dentry;
    unsigned long parent;
    {
      SpinLockGuard g(d->d_lockref.lock);
      parent = d->d_parent->d_inode->i_ino;
    }
    if (!dir_emit(ctx, "..", 2, parent, DT_DIR)) return false;
    ctx->pos = 2;
  }
  return true;
}

// --- Table-driven directories --------------------------------------------------------

int proc_pident_instantiate(inode* dir, dentry* d, task_struct* task, const void* cookie) {
  auto* p = static_cast<const pid_table_entry*>(cookie);
  inode* ino = proc_pid_make_inode(dir->i_sb, task, p->mode);
  if (!ino) return -ENOENT;
  if (S_ISDIR(ino->i_mode)) set_nlink(ino, 2);  // its getattr may correct it
  if (p->iop) ino->i_op = p->iop;
  if (p->fop) ino->i_fop = p->fop;
  PROC_I(ino)->op = p->op;
  return bind_pid_dentry(d, ino);
}

template <size_t N>
dentry* proc_pident_lookup(inode* dir, dentry* d, const pid_table_entry (&table)[N]) {
  task_struct* task = get_proc_task(dir);
  if (!task) return ERR_PTR<dentry>(-ENOENT);
  int err = -ENOENT;
  for (const pid_table_entry& p : table) {
    if (static_cast<unsigned>(p.len) == d->d_name.len && !memcmp(p.name, d->d_name.name, p.len)) {
      err = proc_pident_instantiate(dir, d, task, &p);
      break;
    }
  }
  put_task_struct(task);
  return lookup_result(err);
}

template <size_t N>
int proc_pident_readdir(filp* file, readdir_context* ctx, const pid_table_entry (&table)[N]) {
  task_struct* task = get_proc_task(file_inode(file));
  if (!task) return -ENOENT;
  if (pid_emit_dots(file, ctx)) {
    for (loff_t i = ctx->pos - 2; i < static_cast<loff_t>(N); i++) {
      const pid_table_entry& p = table[i];
      if (!proc_fill_cache(file, ctx, p.name, p.len, proc_pident_instantiate, task, &p)) break;
      ctx->pos++;
    }
  }
  put_task_struct(task);
  return 0;
}

dentry* proc_tgid_base_lookup(inode* dir, dentry* d, unsigned) { return proc_pident_lookup(dir, d, tgid_base_stuff); }
int proc_tgid_base_readdir(filp* file, readdir_context* ctx) { return proc_pident_readdir(file, ctx, tgid_base_stuff); }
dentry* proc_tid_base_lookup(inode* dir, dentry* d, unsigned) { return proc_pident_lookup(dir, d, tid_base_stuff); }
int proc_tid_base_readdir(filp* file, readdir_context* ctx) { return proc_pident_readdir(file, ctx, tid_base_stuff); }

const inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup, .permission = proc_pid_permission, .setattr = proc_setattr, .getattr = pid_getattr};
const file_operations proc_tgid_base_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = proc_tgid_base_readdir};
const inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup, .setattr = proc_setattr, .getattr = pid_getattr};
const file_operations proc_tid_base_operations = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = proc_tid_base_readdir};

// A process or thread directory.
int instantiate_pid_dir(inode* dir, dentry* d, task_struct* task, const inode_operations* iop,
                        const file_operations* fop, unsigned nlink) {
  inode* ino = proc_pid_make_inode(dir->i_sb, task, S_IFDIR | 0555);
  if (!ino) return -ENOENT;
  ino->i_op = iop;
  ino->i_fop = fop;
  ino->i_flags |= S_IMMUTABLE;
  set_nlink(ino, nlink);
  return bind_pid_dentry(d, ino);
}

int proc_pid_instantiate(inode* dir, dentry* d, task_struct* task, const void*) {
  return instantiate_pid_dir(dir, d, task, &proc_tgid_base_inode_operations, &proc_tgid_base_operations, nlink_tgid);
}

int proc_task_instantiate(inode* dir, dentry* d, task_struct* task, const void*) {
  return instantiate_pid_dir(dir, d, task, &proc_tid_base_inode_operations, &proc_tid_base_operations, nlink_tid);
}

// --- The root's process part ---------------------------------------------------------

// The first thread-group leader numbered at or above *nr (updated to its number),
// referenced; null when there is none.
task_struct* next_tgid(pid_namespace* ns, int* nr) {
  RcuReadGuard g;
  for (;;) {
    pid* p = find_ge_pid(*nr, ns);
    if (!p) return nullptr;
    *nr = pid_nr_ns(p, ns);
    task_struct* task = pid_task(p, PIDTYPE_PID);
    if (task && has_group_leader_pid(task)) {
      get_task_struct(task);
      return task;
    }
    ++*nr;
  }
}

// --- "task" -----------------------------------------------------------------------------

dentry* proc_task_lookup(inode* dir, dentry* d, unsigned) {
  task_struct* leader = get_proc_task(dir);
  if (!leader) return ERR_PTR<dentry>(-ENOENT);
  int err = -ENOENT;
  unsigned tid = name_to_int(&d->d_name);
  if (tid != ~0u) {
    task_struct* task;
    {
      RcuReadGuard g;
      task = find_task_by_pid_ns(static_cast<int>(tid), proc_sb_pid_ns(d->d_sb));
      if (task) get_task_struct(task);
    }
    if (task) {
      if (same_thread_group(leader, task)) err = proc_task_instantiate(dir, d, task, nullptr);
      put_task_struct(task);
    }
  }
  put_task_struct(leader);
  return lookup_result(err);
}

// The thread to list at index k: the remembered thread tid when it is still in the group
// (and k is not 0), else the k-th thread from the leader; referenced, or null.
task_struct* first_tid(pid* leader_pid, int tid, loff_t k, pid_namespace* ns) {
  unsigned long nr = static_cast<unsigned long>(k);
  if (static_cast<loff_t>(nr) != k) return nullptr;
  RcuReadGuard g;
  task_struct* task = pid_task(leader_pid, PIDTYPE_PID);
  if (!task) return nullptr;
  if (tid && nr) {
    task_struct* pos = find_task_by_pid_ns(tid, ns);
    if (pos && same_thread_group(pos, task)) {
      get_task_struct(pos);
      return pos;
    }
  }
  if (nr >= static_cast<unsigned long>(task->signal->nr_threads)) return nullptr;
  task_struct* pos = task = task->group_leader;
  do {
    if (!nr--) {
      get_task_struct(pos);
      return pos;
    }
  } while ((pos = next_thread(pos)) != task);
  return nullptr;
}

// The thread after start, referenced (start's reference is dropped); null when start has
// died or the list is back at the leader.
task_struct* next_tid(task_struct* start) {
  task_struct* pos = nullptr;
  {
    RcuReadGuard g;
    if (pid_alive(start)) {
      pos = next_thread(start);
      if (thread_group_leader(pos)) pos = nullptr;
      else get_task_struct(pos);
    }
  }
  put_task_struct(start);
  return pos;
}

int proc_task_readdir(filp* file, readdir_context* ctx) {
  inode* ino = file_inode(file);
  if (proc_inode_is_dead(ino)) return -ENOENT;
  if (!pid_emit_dots(file, ctx)) return 0;
  pid_namespace* ns = proc_sb_pid_ns(ino->i_sb);
  // The thread the consumer refused last time, so that a listing resumes with it even
  // when threads before it have gone.
  int tid = static_cast<int>(file->version);
  file->version = 0;
  for (task_struct* task = first_tid(proc_pid(ino), tid, ctx->pos - 2, ns); task; task = next_tid(task), ctx->pos++) {
    char name[12];
    tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
    int len = snprintf(name, sizeof(name), "%d", tid);
    if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
      file->version = static_cast<u64>(tid);
      put_task_struct(task);
      break;
    }
  }
  return 0;
}

int proc_task_getattr(vfsmount*, dentry* d, inode_stat* stat) {
  inode* ino = d_inode(d);
  generic_fillattr(ino, stat);
  if (task_struct* task = get_proc_task(ino)) {
    stat->nlink += static_cast<unsigned>(task->signal->nr_threads);
    put_task_struct(task);
  }
  return 0;
}

// --- Flushing at reap -----------------------------------------------------------------

dentry* lookup_cached(dentry* dir, const char* name, int len) {
  hashed_name q = QSTR_INIT(name, static_cast<u32>(len));
  dentry* d = d_hash_and_lookup(dir, &q);
  return IS_ERR(d) ? nullptr : d;
}

void invalidate_and_put(dentry* d) {
  if (!d) return;
  d_invalidate(d);
  dput(d);
}

void proc_flush_task_mnt(vfsmount* mnt, int nr, int tgid) {
  char buf[12];
  int len = snprintf(buf, sizeof(buf), "%u", static_cast<unsigned>(nr));
  invalidate_and_put(lookup_cached(mnt->mnt_root, buf, len));
  if (nr == tgid) return;
  len = snprintf(buf, sizeof(buf), "%u", static_cast<unsigned>(tgid));
  dentry* leader = lookup_cached(mnt->mnt_root, buf, len);
  if (!leader) return;
  if (dentry* dir = lookup_cached(leader, "task", 4)) {
    len = snprintf(buf, sizeof(buf), "%u", static_cast<unsigned>(nr));
    invalidate_and_put(lookup_cached(dir, buf, len));
    dput(dir);
  }
  dput(leader);
}

// --- One-record files -------------------------------------------------------------------

int proc_single_show(seq_file* m, void*) {
  auto* ino = static_cast<inode*>(m->priv);
  pid* p = proc_pid(ino);
  task_struct* task = get_pid_task(p, PIDTYPE_PID);
  if (!task) return -ESRCH;
  int ret = PROC_I(ino)->op.proc_show(m, proc_sb_pid_ns(ino->i_sb), p, task);
  put_task_struct(task);
  return ret;
}

int proc_single_open(inode* ino, filp* file) { return single_open(file, proc_single_show, ino); }

}  // namespace

const file_operations proc_single_file_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = proc_single_open, .release = single_release};

unsigned nlink_tgid, nlink_tid;

void set_proc_pid_nlink() {
  nlink_tgid = pid_entry_nlink(tgid_base_stuff);
  nlink_tid = pid_entry_nlink(tid_base_stuff);
}

const inode_operations proc_def_inode_operations = {.setattr = proc_setattr};
const dentry_operations pid_dentry_operations = {.d_revalidate = pid_revalidate, .d_delete = pid_delete_dentry};

task_struct* get_proc_task(const inode* ino) { return get_pid_task(proc_pid(ino), PIDTYPE_PID); }

unsigned name_to_int(const hashed_name* name) {
  const unsigned char* s = name->name;
  unsigned len = name->len;
  if (len > 1 && *s == '0') return ~0u;
  if (!len) return ~0u;
  unsigned n = 0;
  while (len-- > 0) {
    unsigned c = *s++ - '0';
    if (c > 9) return ~0u;
    if (n >= (~0u - 9) / 10) return ~0u;
    n = n * 10 + c;
  }
  return n;
}

bool has_pid_permissions(pid_namespace* ns, task_struct* task, int level) {
  if (ns->hide_pid < level) return true;
  if (in_group_p(ns->pid_gid)) return true;
  return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

inode* proc_pid_make_inode(super_block* sb, task_struct* task, umode_t mode) {
  inode* ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_mode = mode;
  ino->i_ino = get_next_ino();
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
  ino->i_op = &proc_def_inode_operations;
  PROC_I(ino)->owner_pid = get_task_pid(task, PIDTYPE_PID);
  if (!PROC_I(ino)->owner_pid) {
    iput(ino);
    return nullptr;
  }
  if (task_dumpable(task)) {
    RcuReadGuard g;
    const cred* c = __task_cred(task);
    ino->i_uid = c->euid;
    ino->i_gid = c->egid;
  }
  return ino;
}

bool proc_fill_cache(filp* file, readdir_context* ctx, const char* name, int len, instantiate_t instantiate,
                     task_struct* task, const void* cookie) {
  dentry* dir = file->path.dentry;
  hashed_name q = QSTR_INIT(name, static_cast<u32>(len));
  u64 ino = 1;
  unsigned type = DT_UNKNOWN;
  dentry* child = d_hash_and_lookup(dir, &q);
  if (!child) {
    wait_queue_head wq;
    init_waitqueue_head(&wq);
    child = d_alloc_parallel(dir, &q, &wq);
    if (!IS_ERR(child) && d_in_lookup(child)) {
      int err = instantiate(d_inode(dir), child, task, cookie);
      d_lookup_done(child);
      if (err < 0) {
        dput(child);
        child = nullptr;
      }
    }
  }
  if (child && !IS_ERR(child)) {
    if (inode* ci = d_inode(child)) {
      ino = ci->i_ino;
      type = ci->i_mode >> 12;
    }
    dput(child);
  }
  return dir_emit(ctx, name, len, ino, type);
}

int pid_revalidate(dentry* d, unsigned flags) {
  if (flags & LKF_RCU) return -ECHILD;
  inode* ino = d_inode(d);
  if (!ino) return 0;
  task_struct* task = get_proc_task(ino);
  if (!task) return 0;
  task_dump_owner(task, ino->i_mode, &ino->i_uid, &ino->i_gid);
  ino->i_mode &= static_cast<umode_t>(~(S_ISUID | S_ISGID));
  put_task_struct(task);
  return 1;
}

int pid_delete_dentry(const dentry* d) { return proc_inode_is_dead(d_inode(d)); }

int proc_setattr(dentry* d, attr_change* attr) {
  if (attr->valid & CHG_MODE) return -EPERM;
  int err = setattr_prepare(d, attr);
  if (err) return err;
  inode* ino = d_inode(d);
  setattr_copy(ino, attr);
  mark_inode_dirty(ino);
  return 0;
}

int pid_getattr(vfsmount*, dentry* d, inode_stat* stat) {
  inode* ino = d_inode(d);
  generic_fillattr(ino, stat);
  stat->uid = GLOBAL_ROOT_UID;
  stat->gid = GLOBAL_ROOT_GID;
  task_struct* task = get_proc_task(ino);
  if (!task) return 0;
  int err = 0;
  if (!has_pid_permissions(proc_sb_pid_ns(ino->i_sb), task, 2)) {
    err = -ENOENT;
  } else {
    kuid_t uid;
    kgid_t gid;
    task_dump_owner(task, ino->i_mode, &uid, &gid);
    stat->uid = uid;
    stat->gid = gid;
  }
  put_task_struct(task);
  return err;
}

int proc_pid_permission(inode* ino, int mask) {
  pid_namespace* ns = proc_sb_pid_ns(ino->i_sb);
  task_struct* task = get_proc_task(ino);
  if (!task) return -ESRCH;
  bool allowed = has_pid_permissions(ns, task, 1);
  put_task_struct(task);
  if (!allowed) return ns->hide_pid == 2 ? -ENOENT : -EPERM;
  return generic_permission(ino, mask);
}

dentry* proc_pid_lookup(inode* dir, dentry* d, unsigned) {
  unsigned tgid = name_to_int(&d->d_name);
  if (tgid == ~0u) return ERR_PTR<dentry>(-ENOENT);
  task_struct* task;
  {
    RcuReadGuard g;
    task = find_task_by_pid_ns(static_cast<int>(tgid), proc_sb_pid_ns(d->d_sb));
    if (task) get_task_struct(task);
  }
  if (!task) return ERR_PTR<dentry>(-ENOENT);
  int err = proc_pid_instantiate(dir, d, task, nullptr);
  put_task_struct(task);
  return lookup_result(err);
}

int proc_pid_readdir(filp* file, readdir_context* ctx) {
  pid_namespace* ns = proc_sb_pid_ns(file_inode(file)->i_sb);
  if (ctx->pos >= pid_pos_end) return 0;
  if (ctx->pos == pid_pos_self) {
    if (!dir_emit(ctx, "self", 4, d_inode(ns->proc_self)->i_ino, DT_LNK)) return 0;
    ctx->pos++;
  }
  if (ctx->pos == pid_pos_thread_self) {
    if (!dir_emit(ctx, "thread-self", 11, d_inode(ns->proc_thread_self)->i_ino, DT_LNK)) return 0;
    ctx->pos++;
  }
  int nr = static_cast<int>(ctx->pos - pid_pos_base);
  for (task_struct* task; (task = next_tgid(ns, &nr)); nr++) {
    cond_resched();
    if (has_pid_permissions(ns, task, 2)) {
      char name[12];
      int len = snprintf(name, sizeof(name), "%d", nr);
      ctx->pos = pid_pos_base + nr;
      if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, task, nullptr)) {
        put_task_struct(task);
        return 0;
      }
    }
    put_task_struct(task);
  }
  ctx->pos = pid_pos_end;
  return 0;
}

void proc_flush_task(task_struct* task) {
  pid* p = task_pid(task);
  pid* tgid = task_pid(task->group_leader);
  if (!p || !tgid) return;
  for (unsigned i = 0; i <= p->level; i++) {
    const upid& u = p->numbers[i];
    if (u.ns->proc_mnt) proc_flush_task_mnt(u.ns->proc_mnt, u.nr, tgid->numbers[i].nr);
  }
}

}  // namespace krevo
