// Path walks and opens by name on cached entries: a walk of 1, 4, 16 and 64 components;
// one component looked up in a directory of 10 and of 100,000 entries; the lock-free
// walk against the reference walk on the same path (the file system's revalidation
// forcing the second); and the open and close of a cached file against a bare d_lookup
// of it. Kernel code runs on the board's CPU 0. Build without the sanitizers for
// meaningful figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "board.h"
#include "host_errno_off.h"
#include "test_fs.h"
#include "walk_fs.h"
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/namei.h>
#include <krevo/sched.h>
#include <krevo/task_work.h>

namespace {

using namespace krevo;

constexpr int kDepth = 64;
constexpr unsigned kBig = 100000;

// The tree: /c/d/d/.../d (64 levels), /small with 10 entries, /big with 100,000, and
// /dir/sub/deep with sub's revalidation steered.
struct Bench {
  krevo_test::KernelEnv env;
  krevo_test::TestFs fs;
  std::string deep[kDepth + 1];  // deep[n]: a name of n components
  dentry* file = nullptr;
  Bench() : env(bench_support::large_board()) {
    env.run([this] {
      krevo_test::bring_up_tasks();
      krevo_test::bring_up_vfs();
      fs = krevo_test::make_test_fs();
      krevo_test::give_task_files(fs, 1024);
      walk_test::adopt_root(fs);
      dentry* at = walk_test::mkdir(fs, fs.root(), "c");
      deep[1] = "c";
      for (int i = 2; i <= kDepth; i++) {
        at = walk_test::mkdir(fs, at, "d");
        deep[i] = deep[i - 1] + "/d";
      }
      char name[16];
      dentry* small = walk_test::mkdir(fs, fs.root(), "small");
      for (unsigned i = 0; i < 10; i++) {
        std::snprintf(name, sizeof name, "n%07u", i);
        walk_test::mkfile(fs, small, name);
      }
      dentry* big = walk_test::mkdir(fs, fs.root(), "big");
      for (unsigned i = 0; i < kBig; i++) {
        std::snprintf(name, sizeof name, "n%07u", i);
        walk_test::mkfile(fs, big, name);
      }
      dentry* dir = walk_test::mkdir(fs, fs.root(), "dir");
      dentry* sub = walk_test::mkdir(fs, dir, "sub");
      walk_test::steer_revalidate(sub);
      walk_test::mkfile(fs, sub, "deep");
      file = walk_test::mkfile(fs, fs.root(), "file");
      walk_test::steer() = walk_test::Steer{};
    });
  }
};

Bench& bench() { return bench_support::instance<Bench>(); }

void walk_once(const char* name) {
  path p;
  int err = kern_path(name, 0, &p);
  BUG_ON(err);
  path_put(&p);
}

void BM_WalkDepth(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  bench().env.run([&] {
    const char* name = bench().deep[n].c_str();
    for (auto _ : state) walk_once(name);
  });
  state.SetItemsProcessed(state.iterations() * n);  // components per second
}
BENCHMARK(BM_WalkDepth)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

// Two components: the directory, then one of its entries, a different one each time.
void BM_WalkInDirectory(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  bench().env.run([&] {
    std::vector<std::string> names;
    for (unsigned i = 0; i < 1024; i++) {
      char name[32];
      unsigned k = (i * 2654435761u) % n;
      std::snprintf(name, sizeof name, "%s/n%07u", n == 10 ? "small" : "big", k);
      names.push_back(name);
    }
    size_t at = 0;
    for (auto _ : state) {
      walk_once(names[at].c_str());
      if (++at == names.size()) at = 0;
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkInDirectory)->Arg(10)->Arg(kBig);

// 0: lock-free all the way; 1: the lock-free pass gives up at sub and the walk is redone
// with references.
void BM_WalkMode(benchmark::State& state) {
  bool reference = state.range(0) != 0;
  bench().env.run([&] {
    walk_test::steer() = walk_test::Steer{};
    walk_test::steer().revalidate_echild = reference;
    for (auto _ : state) walk_once("dir/sub/deep");
    walk_test::steer() = walk_test::Steer{};
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkMode)->Arg(0)->Arg(1);

void BM_OpenClose(benchmark::State& state) {
  bench().env.run([&] {
    for (auto _ : state) {
      filp* f = filp_open("file", O_RDONLY, 0);
      BUG_ON(IS_ERR(f));
      (void)filp_close(f, current->files);
      task_work_run();
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenClose);

void BM_DLookupFile(benchmark::State& state) {
  bench().env.run([&] {
    dentry* root = bench().fs.root();
    static hashed_name name = QSTR_INIT("file", 4);
    name.hash_len = hashlen_string(root, "file");
    for (auto _ : state) {
      dentry* d = d_lookup(root, &name);
      benchmark::DoNotOptimize(d);
      dput(d);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DLookupFile);

}  // namespace
