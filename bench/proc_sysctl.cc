// Opening, reading and closing a /proc/sys value against the same on a ramfs file of the
// same text: the /proc/sys path walks the sysctl tree, takes its header in use and runs the
// integer handler, the ramfs one reads page-cache text. Kernel objects live in kernel
// memory and kernel code runs on the board's CPU 0. Build without the sanitizers for
// meaningful figures.
#include <benchmark/benchmark.h>

#include <cstring>

#include "board.h"
#include "host_errno_off.h"
#include "krevo_test.h"
#include "test_fs.h"
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/pid.h>
#include <krevo/ramfs.h>
#include <krevo/sysctl.h>
#include <krevo/rcupdate.h>
#include "asm/uaccess.h"

#include "../fs/proc/internal.h"

namespace {

using namespace krevo;

int bench_value = 12345;
ctl_table bench_table[] = {
    {"value", &bench_value, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

// /proc mounted with the table registered, and a ramfs instance holding "value" with the
// text a read of the sysctl gives.
struct Bench {
  krevo_test::KernelEnv env;
  vfsmount* proc = nullptr;
  vfsmount* ram = nullptr;
  char* buf = nullptr;
  Bench() : env(bench_support::large_board()) {
    env.run([this] {
      krevo_test::bring_up_tasks();
      krevo_test::bring_up_vfs();
      krevo_test::give_task_files(krevo_test::make_test_fs(), 64);
      BUG_ON(proc_root_init() != 0);
      BUG_ON(!register_sysctl("bench", bench_table));
      proc = kern_mount_data(&proc_fs_type, &init_pid_ns);
      BUG_ON(IS_ERR(proc));
      BUG_ON(init_ramfs_fs() != 0);
      fs_type* type = get_fs_type("ramfs");
      BUG_ON(!type);
      ram = kern_mount(type);
      BUG_ON(IS_ERR(ram));
      buf = static_cast<char*>(krevo_test::arena_alloc(64));
      std::memcpy(buf, "12345\n", 6);
      filp* f = file_open_root(ram->mnt_root, ram, "value", O_CREAT | O_RDWR, 0644);
      BUG_ON(IS_ERR(f));
      loff_t pos = 0;
      mm_segment_t fs = get_fs();
      set_fs(KERNEL_DS);
      BUG_ON(vfs_write(f, buf, 6, &pos) != 6);
      set_fs(fs);
      fput(f);
      flush_delayed_fput();
    });
  }
};

Bench& bench() { return bench_support::instance<Bench>(); }

void open_read_close(benchmark::State& state, vfsmount* mnt, const char* path) {
  bench().env.run([&] {
    char* buf = bench().buf;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    auto once = [&] {
      filp* f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);
      loff_t pos = 0;
      krevo::ssize_t n = vfs_read(f, buf, 64, &pos);
      fput(f);
      flush_delayed_fput();
      return n;
    };
    // Both files hold the same six bytes.
    if (once() != 6 || std::memcmp(buf, "12345\n", 6) != 0) state.SkipWithError("unexpected text");
    unsigned ops = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(once());
      if (++ops % 256 == 0) rcu_barrier();  // closed files are freed after a grace period
    }
    set_fs(fs);
  });
}

void BM_ProcSysOpenReadClose(benchmark::State& state) { open_read_close(state, bench().proc, "sys/bench/value"); }
void BM_RamfsOpenReadClose(benchmark::State& state) { open_read_close(state, bench().ram, "value"); }

BENCHMARK(BM_ProcSysOpenReadClose);
BENCHMARK(BM_RamfsOpenReadClose);

}  // namespace
