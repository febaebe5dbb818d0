// kernfs: lookup plus attribute read in a directory of 10 and of 10,000 file nodes (the
// cost should stay flat): by the tree alone (find the node, take an active reference,
// call its read) and through the file system (open by path, read, close) on a mounted
// hierarchy. Names are visited in a shuffled order. Kernel objects live in kernel memory
// and kernel code runs on the board's CPU 0. Build without the sanitizers for
// meaningful figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "krevo_test.h"
#include "board.h"
#include "host_errno_off.h"
#include "test_fs.h"
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/kernfs.h>
#include <krevo/mount.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/uaccess.h>

namespace {

using namespace krevo;

krevo::ssize_t value_read(kernfs_open_file*, char* buf, size_t len, loff_t off) {
  if (off || len < 2) return 0;
  buf[0] = '1';
  buf[1] = '\n';
  return 2;
}
const kernfs_ops value_ops = {.read = value_read};

kernfs_root* g_root;
dentry* bench_mount(fs_type* type, int flags, const char*, void*) {
  return kernfs_mount(type, flags, g_root, 0x6b62656e, nullptr);
}
fs_type bench_type = {.name = "kernfsbench", .fs_flags = 0, .mount = bench_mount, .kill_sb = kernfs_kill_sb};

struct Bench {
  krevo_test::KernelEnv env;
  krevo_test::TestFs fs;
  Bench() : env(bench_support::large_board()) {
    env.run([this] {
      krevo_test::bring_up_tasks();
      krevo_test::bring_up_vfs();
      fs = krevo_test::make_test_fs();
      krevo_test::give_task_files(fs, 1024);
      set_fs(KERNEL_DS);
      if (register_filesystem(&bench_type)) std::abort();
      g_root = kernfs_create_root(nullptr, 0, nullptr);
      if (IS_ERR(g_root)) std::abort();
      (void)krevo_test::add_entry(fs, fs.root(), "k", S_IFDIR | 0755);
      if (sys_mount("none", "/k", "kernfsbench", 0, nullptr)) std::abort();
    });
  }
};
Bench& bench() { return bench_support::instance<Bench>(); }

// A directory of n files "a0".."a<n-1>", made once per size; the names (kernel strings)
// and full paths in a shuffled order.
struct Dir {
  kernfs_node* kn;
  std::vector<char*> names, paths;
};
Dir& directory_of(unsigned n) {
  static std::map<unsigned, Dir> dirs;
  auto it = dirs.find(n);
  if (it != dirs.end()) return it->second;
  Dir& d = dirs[n];
  char b[64];
  std::snprintf(b, sizeof b, "d%u", n);
  d.kn = kernfs_create_dir(g_root->kn, b, 0755, nullptr);
  if (IS_ERR(d.kn)) std::abort();
  std::vector<unsigned> order(n);
  for (unsigned i = 0; i < n; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  for (unsigned i : order) {
    char* name = static_cast<char*>(kmalloc(16, GFP_KERNEL));
    std::snprintf(name, 16, "a%u", i);
    if (IS_ERR(kernfs_create_file(d.kn, name, 0444, 4096, &value_ops, nullptr))) std::abort();
    char* path = static_cast<char*>(kmalloc(48, GFP_KERNEL));
    std::snprintf(path, 48, "/k/d%u/a%u", n, i);
    d.names.push_back(name);
    d.paths.push_back(path);
  }
  return d;
}

void BM_TreeLookupRead(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  bench().env.run([&] {
    Dir& d = directory_of(n);
    char* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    size_t i = 0;
    for (auto _ : state) {
      kernfs_node* kn = kernfs_find_and_get(d.kn, d.names[i]);
      if (++i == d.names.size()) i = 0;
      if (kernfs_get_active(kn)) {
        benchmark::DoNotOptimize(kn->attr.ops->read(nullptr, buf, 64, 0));
        kernfs_put_active(kn);
      }
      kernfs_put(kn);
    }
    kfree(buf);
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeLookupRead)->Arg(10)->Arg(10000);

void BM_OpenReadClose(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  bench().env.run([&] {
    Dir& d = directory_of(n);
    char* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    // Every name once, so that the entry cache holds them all as the loop will.
    for (char* p : d.paths) {
      long fd = sys_open(p, O_RDONLY, 0);
      if (fd < 0) std::abort();
      (void)sys_close(static_cast<unsigned>(fd));
    }
    size_t i = 0;
    for (auto _ : state) {
      long fd = sys_open(d.paths[i], O_RDONLY, 0);
      if (++i == d.paths.size()) i = 0;
      benchmark::DoNotOptimize(sys_read(static_cast<unsigned>(fd), buf, 64));
      (void)sys_close(static_cast<unsigned>(fd));
    }
    kfree(buf);
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenReadClose)->Arg(10)->Arg(10000);

}  // namespace
