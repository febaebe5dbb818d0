#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "../task/task_support.h"
#include "host_errno_off.h"
#undef PATH_MAX  // the host's, from <limits.h>
#include "kernel_memory.h"
#include "log_capture.h"
#include "mem_fs.h"
#include "process_board.h"
#include "test_fs.h"
#include <krevo/binfmts.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/mm.h>
#include <krevo/namei.h>
#include <krevo/pagemap.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/posix-timers.h>
#include <krevo/anon_inodes.h>
#include <krevo/percpu.h>
#include <krevo/radix-tree.h>
#include <krevo/rmap.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/task.h>
#include <krevo/workqueue.h>
#include "asm/cpu-info.h"
#include "asm/kmap_coherent.h"
#include "asm/mipsregs.h"
#include "asm/stackframe.h"
#include "asm/tlbex.h"
#include "asm/tlbflush.h"
#include "asm/traps.h"
#include "asm/uaccess.h"
#include "asm/vdso.h"

using namespace krevo;

namespace proc_test {

namespace {

// The children the body started and has not reaped.
std::vector<int> g_children;

char* kernel_copy(const std::string& s) {
  char* k = static_cast<char*>(kmalloc(s.size() + 1, GFP_KERNEL));
  BUG_ON(!k);
  std::memcpy(k, s.c_str(), s.size() + 1);
  return k;
}

char** kernel_vector(const std::vector<std::string>& v) {
  auto** a = static_cast<char**>(kmalloc((v.size() + 1) * sizeof(char*), GFP_KERNEL));
  BUG_ON(!a);
  for (size_t i = 0; i < v.size(); i++) a[i] = kernel_copy(v[i]);
  a[v.size()] = nullptr;
  return a;
}

void free_vector(char** a) {
  for (char** p = a; *p; p++) kfree(*p);
  kfree(a);
}

// What a new child is handed, all in kernel memory.
struct Launch {
  char* path;
  char** argv;
  char** envp;
  char *in, *out, *err, *tty;
  bool new_session;
};

void free_launch(Launch* l) {
  kfree(l->path);
  free_vector(l->argv);
  free_vector(l->envp);
  kfree(l->in);
  kfree(l->out);
  kfree(l->err);
  kfree(l->tty);
  kfree(l);
}

long open_k(const char* name, int flags, umode_t mode) {
  return sys_open(reinterpret_cast<const char __user*>(name), flags, mode);
}

// The child's side: its descriptors, then the exec; from there it returns to user mode as
// the new program.
int launch_child(void* arg) {
  auto* l = static_cast<Launch*>(arg);
  for (unsigned fd = 0; fd < 16; fd++) (void)sys_close(fd);
  if (l->new_session) BUG_ON(sys_setsid() < 0);
  long r;
  if (l->tty) {
    r = open_k(l->tty, O_RDWR, 0);
    BUG_ON(r != 0);
    BUG_ON(sys_dup(0) != 1 || sys_dup(0) != 2);
  } else {
    BUG_ON(open_k(l->in, O_RDONLY, 0) != 0);
    BUG_ON(open_k(l->out, O_WRONLY | O_CREAT | O_TRUNC, 0644) != 1);
    if (!std::strcmp(l->out, l->err))
      BUG_ON(sys_dup(1) != 2);
    else
      BUG_ON(open_k(l->err, O_WRONLY | O_CREAT | O_TRUNC, 0644) != 2);
  }
  if (!*l->path) {  // a child that only exits: fork, exit and wait without an exec
    free_launch(l);
    do_exit(0);
  }
  r = do_execve(getname_kernel(l->path), reinterpret_cast<const char __user* const __user*>(l->argv),
                reinterpret_cast<const char __user* const __user*>(l->envp));
  free_launch(l);
  if (r) {
    std::fprintf(stderr, "process tests: the exec failed with %ld\n", r);
    do_exit(126 << 8);
  }
  return 0;
}

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

void install_stub(unsigned code, void (*stub)()) {
  exception_handlers[code] = addr(reinterpret_cast<const void*>(stub));
  BUG_ON(!bind_entry_gate(exception_handlers[code]));
}

// What start-up sets up for user programs, once the scheduler's vectors are in: the
// caches, the TLB with its generated handlers, the page cache, the address-space caches,
// the trap handlers, the vDSO and the program formats.
void bring_up_user_side() {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) *per_cpu_ptr(radix_tree_preloads, cpu) = {};
  radix_tree_init();
  pagecache_init();
  setup_zero_pages();
  (void)init_zero_pfn();
  cpu_cache_init();
  tlb_init();
  kmap_coherent_init();
  bind_tlb_fault_gates();
  hw_unbind_gate(0x80000000u);  // the refill handler is the generated one
  exception_handlers[EXCCODE_MOD] = addr(handle_tlbm);
  exception_handlers[EXCCODE_TLBL] = addr(handle_tlbl);
  exception_handlers[EXCCODE_TLBS] = addr(handle_tlbs);
  install_stub(EXCCODE_ADEL, handle_adel);
  install_stub(EXCCODE_ADES, handle_ades);
  install_stub(EXCCODE_IBE, handle_ibe);
  install_stub(EXCCODE_DBE, handle_dbe);
  install_stub(EXCCODE_BP, handle_bp);
  install_stub(EXCCODE_CPU, handle_cpu);
  install_stub(EXCCODE_OV, handle_ov);
  install_stub(EXCCODE_TR, handle_tr);
  vm_area_cache_init();
  anon_vma_init();
  mmap_init();
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
  sysctl_max_map_count = 65530;
  BUG_ON(init_vdso() != 0);
  randomize_va_space = 0;
  BUG_ON(init_posix_timers() != 0);
  BUG_ON(init_pipe_fs() != 0);
  BUG_ON(anon_inode_init() != 0);
  (void)init_script_binfmt();
  (void)init_elf_binfmt();
}

struct BodyCtx {
  const std::function<void()>* body;
  volatile int done;
};

int body_fn(void* arg) {
  auto* ctx = static_cast<BodyCtx*>(arg);
  task_test::run_until([] { return !std::strcmp(kthreadd_task->comm, "kthreadd"); });
  BUG_ON(workqueue_init() != 0);  // work items run on workers, as after start-up
  for (unsigned l : {RLIMIT_AS, RLIMIT_DATA, RLIMIT_MEMLOCK, RLIMIT_NPROC, RLIMIT_FSIZE})
    current->signal->rlim[l] = {RLIM_INFINITY, RLIM_INFINITY};
  current->signal->rlim[RLIMIT_STACK] = {8u << 20, RLIM_INFINITY};
  current->signal->rlim[RLIMIT_NOFILE] = {1024, 1024};
  krevo_test::bring_up_vfs();
  krevo_test::TestFs fs = krevo_test::make_test_fs();
  mem_test::adopt_root(fs, true);
  int err = 0;
  current->files = dup_fd(&init_files, &err);
  BUG_ON(!current->files);
  krevo_test::enter_fs(fs);
  bring_up_user_side();
  mem_test::mkdir(fs.root(), "bin");
  BUG_ON(put_file("/empty", "") != 0);
  g_children.clear();
  (*ctx->body)();
  // What the body left running ends now.
  for (int pid : g_children) {
    (void)sys_kill(pid, SIGKILL);
    (void)wait_for(pid);
  }
  g_children.clear();
  task_work_run();
  flush_delayed_fput();
  krevo::rcu_barrier();
  ctx->done = 1;
  do_exit(0);
}

}  // namespace

std::string busybox_host_path() { return std::string(KREVO_CPU_PROGS) + "/busybox"; }

void with_processes(krevo_test::KernelEnv& env, const std::function<void()>& body) {
  // Threads an earlier board left sleeping never gave their stacks back: the sanitizer's
  // record of their frames would fall on this board's memory.
  std::uint32_t low = env.board().ram_bytes() < sim::kLowRamEnd ? env.board().ram_bytes() : sim::kLowRamEnd;
  ASAN_UNPOISON_MEMORY_REGION(env.board().ram_ptr(0), low);
  BodyCtx ctx{&body, 0};
  env.run([&] {
    if (std::getenv("KREVO_PROCESS_LOG")) kernel_log_to_stderr();
    sched_test::boot_scheduler(env, 1);
    softirq_init();
    init_timers();
    BUG_ON(sched_test::start_tick() != 0);
    sched_test::enable_irqs(sched_test::kImSoft | sched_test::kImTimer);
    int pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
    BUG_ON(pid <= 0);
    rcu_read_lock();
    kthreadd_task = find_task_by_vpid(pid);
    rcu_read_unlock();
    BUG_ON(kernel_thread(body_fn, &ctx, CLONE_FS | CLONE_FILES) <= 0);
    while (!ctx.done) do_idle();
    local_irq_disable();
  });
}

long put_file(const std::string& path, const std::string& contents, umode_t mode) {
  krevo_test::kstring name(path);
  filp* f = filp_open(name.data(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (IS_ERR(f)) return PTR_ERR(f);
  constexpr size_t kChunk = 65536;
  char* buf = static_cast<char*>(kmalloc(kChunk, GFP_KERNEL));
  BUG_ON(!buf);
  loff_t pos = 0;
  long r = 0;
  for (size_t at = 0; at < contents.size() && !r; at += kChunk) {
    size_t n = std::min(kChunk, contents.size() - at);
    std::memcpy(buf, contents.data() + at, n);
    krevo::ssize_t w = vfs_write(f, reinterpret_cast<const char __user*>(buf), n, &pos);
    if (w != static_cast<krevo::ssize_t>(n)) r = w < 0 ? w : -EIO;
  }
  kfree(buf);
  int c = filp_close(f, nullptr);
  flush_delayed_fput();  // a kernel thread's last reference goes through the delayed list
  return r ? r : c;
}

long put_host_file(const std::string& path, const std::string& host_path, umode_t mode) {
  std::ifstream in(host_path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return -ENOENT;
  return put_file(path, data, mode);
}

void install_busybox(const std::vector<std::string>& applets) {
  ASSERT_EQ(put_host_file("/bin/busybox", busybox_host_path()), 0)
      << "Debian's busybox-static:mipsel could not be fetched into " << busybox_host_path();
  for (const std::string& name : applets) {
    krevo_test::kstring link("/bin/" + name);
    ASSERT_EQ(sys_symlink(mem_test::u("busybox"), mem_test::u(link.data())), 0) << name;
  }
}

std::string get_file(const std::string& path) {
  krevo_test::kstring name(path);
  filp* f = filp_open(name.data(), O_RDONLY, 0);
  if (IS_ERR(f)) return "<error " + std::to_string(PTR_ERR(f)) + ">";
  constexpr size_t kChunk = 65536;
  char* buf = static_cast<char*>(kmalloc(kChunk, GFP_KERNEL));
  std::string out;
  loff_t pos = 0;
  for (;;) {
    krevo::ssize_t n = vfs_read(f, reinterpret_cast<char __user*>(buf), kChunk, &pos);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  kfree(buf);
  (void)filp_close(f, nullptr);
  flush_delayed_fput();
  return out;
}

int start(const std::string& path, const std::vector<std::string>& argv, const Stdio& stdio,
          const std::vector<std::string>& envp) {
  auto* l = static_cast<Launch*>(kzalloc(sizeof(Launch), GFP_KERNEL));
  l->path = kernel_copy(path);
  l->argv = kernel_vector(argv);
  l->envp = kernel_vector(envp);
  l->in = kernel_copy(stdio.in);
  l->out = kernel_copy(stdio.out);
  l->err = kernel_copy(stdio.err);
  l->tty = stdio.tty.empty() ? nullptr : kernel_copy(stdio.tty);
  l->new_session = stdio.new_session;
  int pid = kernel_thread(launch_child, l, SIGCHLD);
  BUG_ON(pid <= 0);
  g_children.push_back(pid);
  return pid;
}

int wait_for(int pid, int options) {
  int status = 0;
  long r = sys_wait4(pid, reinterpret_cast<int __user*>(&status), options, nullptr);
  if (r < 0) return static_cast<int>(r);
  if (r == pid && !((status & 0xFF) == 0x7F)) std::erase(g_children, pid);
  return r == 0 ? kStillRunning : status;
}

Ran busybox(const std::vector<std::string>& argv, const Stdio& stdio) {
  Ran r;
  r.status = wait_for(start("/bin/busybox", argv, stdio));
  r.out = get_file(stdio.out);
  return r;
}

}  // namespace proc_test
