#include <cstring>
#include <new>

#include "proc_board.h"
#include <krevo/binfmts.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/nsproxy.h>
#include <krevo/pid.h>
#include <krevo/proc_fs.h>
#include <krevo/readdir.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/sysctl.h>
#include <krevo/task.h>
#include "asm/uaccess.h"


namespace procfs_pid_test {

using namespace krevo;

void run_with_proc(krevo_test::KernelEnv& env, const std::function<void()>& body) {
  task_test::with_kthreadd(env, body, task_test::Time::Tick, [] {
    krevo_test::bring_up_vfs();
    krevo_test::TestFs fs = krevo_test::make_test_fs();
    krevo_test::enter_fs(fs);
    // The board's threads see the initial name spaces, as tasks on the box do.
    atomic_inc(&init_nsproxy.count);
    current->nsproxy = &init_nsproxy;
    (void)krevo_test::add_entry(fs, fs.root(), "proc", S_IFDIR | 0755);  // pinned by its reference
    BUG_ON(proc_root_init() != 0);
    BUG_ON(pid_ns_prepare_proc(&init_pid_ns) != 0);
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    BUG_ON(do_mount("proc", "/proc", "proc", 0, nullptr) != 0);
    set_fs(old);
  });
  env.run([] {
    current->nsproxy = nullptr;
    init_pid_ns.hide_pid = 0;
    init_pid_ns.pid_gid = 0;
    krevo_test::tear_down_vfs();
    // The instance went with the board's memory.
    init_pid_ns.proc_mnt = nullptr;
    init_pid_ns.proc_self = init_pid_ns.proc_thread_self = nullptr;
  });
}

namespace {

struct Collector {
  readdir_context ctx;
  std::vector<Dirent>* out;
  unsigned room;  // entries this call still takes
};

int collect(readdir_context* ctx, const char* name, int len, loff_t, u64 ino, unsigned type) {
  auto* c = reinterpret_cast<Collector*>(ctx);
  if (!c->room) return -EINVAL;
  c->room--;
  c->out->push_back({std::string(name, static_cast<size_t>(len)), type, ino});
  return 0;
}

filp* open_kernel(const char* path, int flags, int* err) {
  filp* f = filp_open(path, flags, 0);
  if (IS_ERR(f)) {
    if (err) *err = static_cast<int>(PTR_ERR(f));
    return nullptr;
  }
  if (err) *err = 0;
  return f;
}

}  // namespace

std::vector<Dirent> list_dir(const char* path, int* err, unsigned chunk, const std::function<void(int)>& between) {
  std::vector<Dirent> out;
  filp* f = open_kernel(path, O_RDONLY | O_DIRECTORY, err);
  if (!f) return out;
  for (int calls = 1;; calls++) {
    size_t before = out.size();
    Collector c{{collect, 0}, &out, chunk ? chunk : ~0u};
    int r = iterate_dir(f, &c.ctx);
    if (r < 0) {
      if (err) *err = r;
      out.clear();
      break;
    }
    if (out.size() == before) break;
    if (between) between(calls);
  }
  __fput_sync(f);
  return out;
}

std::vector<std::string> names(const std::vector<Dirent>& entries) {
  std::vector<std::string> n;
  for (const Dirent& e : entries) n.push_back(e.name);
  return n;
}

int stat_path(const char* path, inode_stat* st, bool follow) {
  krevo::path p;
  int err = kern_path(path, follow ? LKF_FOLLOW : 0, &p);
  if (err) return err;
  err = vfs_getattr(&p, st);
  path_put(&p);
  return err;
}

int open_path(const char* path, int flags) {
  int err;
  filp* f = open_kernel(path, flags, &err);
  if (f) __fput_sync(f);
  return err;
}

std::string read_file(const char* path, int* err) {
  std::string text;
  filp* f = open_kernel(path, O_RDONLY, err);
  if (!f) return text;
  mm_segment_t old = get_fs();
  set_fs(KERNEL_DS);
  char buf[512];
  loff_t pos = 0;
  for (;;) {
    krevo::ssize_t n = vfs_read(f, reinterpret_cast<char __user*>(buf), sizeof(buf), &pos);
    if (n < 0 && err) *err = static_cast<int>(n);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  set_fs(old);
  __fput_sync(f);
  return text;
}

std::string link_text(const char* path, int* err) {
  krevo::path p;
  int e = kern_path(path, 0, &p);
  std::string text;
  if (!e) {
    deferred_call done;
    clear_deferred_call(&done);
    inode* ino = d_inode(p.dentry);
    const char* t = ino->i_op->get_link ? ino->i_op->get_link(p.dentry, ino, &done) : ERR_PTR<const char>(-EINVAL);
    if (IS_ERR(t)) e = static_cast<int>(PTR_ERR(t));
    else text = t;
    do_deferred_call(&done);
    path_put(&p);
  }
  if (err) *err = e;
  return text;
}

dentry* dentry_of(const char* path) {
  krevo::path p;
  if (kern_path(path, 0, &p)) return nullptr;
  dentry* d = dentry_get(p.dentry);
  path_put(&p);
  return d;
}

std::string proc_path(int n, const char* rest) {
  std::string s = "/proc/" + std::to_string(n);
  if (rest) s += std::string("/") + rest;
  return s;
}

namespace {

void set_ids(cred* c, kuid_t uid, kgid_t gid) {
  c->uid = c->euid = c->suid = c->fsuid = uid;
  c->gid = c->egid = c->sgid = c->fsgid = gid;
  if (uid) c->cap_effective = c->cap_permitted = c->cap_inheritable = c->cap_ambient = {};
}

constexpr unsigned kMaxThreads = 8;

}  // namespace

struct Child::Shared {
  kuid_t uid;
  kgid_t gid;
  unsigned threads;
  wait_queue_head wq;
  volatile int started = 0;
  volatile int end[kMaxThreads] = {};
  volatile int tid[kMaxThreads] = {};
};

namespace {

struct ThreadArg {
  Child::Shared* s;
  unsigned index;
};
ThreadArg thread_args[kMaxThreads];

int child_thread(void* arg) {
  auto* a = static_cast<ThreadArg*>(arg);
  a->s->tid[a->index] = current->pid;
  __atomic_fetch_add(&a->s->started, 1, __ATOMIC_SEQ_CST);
  wait_event(a->s->wq, [a] { return a->s->end[a->index] != 0; });
  do_exit(0);
}

int child_leader(void* arg) {
  auto* s = static_cast<Child::Shared*>(arg);
  cred* c = prepare_creds();
  BUG_ON(!c);
  set_ids(c, s->uid, s->gid);
  BUG_ON(commit_creds(c) != 0);
  for (unsigned i = 1; i <= s->threads; i++) {
    thread_args[i] = {s, i};
    BUG_ON(kernel_thread(child_thread, &thread_args[i], CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS |
                                                            CLONE_FILES) <= 0);
  }
  thread_args[0] = {s, 0};
  return child_thread(&thread_args[0]);
}

bool alive(int tid) {
  RcuReadGuard g;
  return find_task_by_vpid(tid) != nullptr;
}

bool zombie(int pid) {
  RcuReadGuard g;
  task_struct* t = find_task_by_vpid(pid);
  return t && t->exit_state == EXIT_ZOMBIE;
}

}  // namespace

Child::Child(unsigned threads, kuid_t uid, kgid_t gid) {
  BUG_ON(threads + 1 > kMaxThreads);
  shared_ = new (kzalloc(sizeof(Shared), GFP_KERNEL)) Shared;
  shared_->uid = uid;
  shared_->gid = gid;
  shared_->threads = threads;
  init_waitqueue_head(&shared_->wq);
  pid_ = kernel_thread(child_leader, shared_, SIGCHLD);
  BUG_ON(pid_ <= 0);
  task_test::run_until([&] { return shared_->started == static_cast<int>(threads) + 1; });
  for (unsigned i = 0; i <= threads; i++) tids_.push_back(static_cast<int>(shared_->tid[i]));
}

void Child::end(unsigned i) {
  shared_->end[i] = 1;
  wake_up(&shared_->wq);
}

void Child::end_thread(unsigned i) {
  end(i);
  task_test::run_until([&] { return !alive(tids_[i]); });
}

void Child::end_unreaped() {
  for (unsigned i = 0; i <= shared_->threads; i++) end(i);
  task_test::run_until([&] { return zombie(pid_); });
}

void Child::reap() {
  if (reaped_) return;
  for (unsigned i = 0; i <= shared_->threads; i++) end(i);
  BUG_ON(sys_wait4(pid_, nullptr, 0, nullptr) != pid_);
  reaped_ = true;
}

Child::~Child() {
  reap();
  shared_->~Shared();
  kfree(shared_);
}

void Child::with_dumpable_mm(const std::function<void()>& fn) {
  task_struct* leader;
  {
    RcuReadGuard g;
    leader = find_task_by_vpid(pid_);
    BUG_ON(!leader);
    get_task_struct(leader);
  }
  BUG_ON(!wait_task_inactive(leader, TASK_UNINTERRUPTIBLE));
  auto* mm = new (kzalloc(sizeof(mm_struct), GFP_KERNEL)) mm_struct;
  set_dumpable(mm, SUID_DUMP_USER);
  task_lock(leader);
  leader->mm = mm;
  task_unlock(leader);
  fn();
  task_lock(leader);
  leader->mm = nullptr;
  task_unlock(leader);
  mm->~mm_struct();
  kfree(mm);
  put_task_struct(leader);
}

void as_user(kuid_t uid, kgid_t gid, const std::function<void()>& fn) {
  cred* c = prepare_creds();
  BUG_ON(!c);
  set_ids(c, uid, gid);
  const cred* old = override_creds(c);
  fn();
  revert_creds(old);
  put_cred(c);
}

}  // namespace procfs_pid_test
