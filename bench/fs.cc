// Descriptors and the entry cache: allocating, installing and closing a descriptor with
// 10 and with 100,000 descriptors already open (the cost should not grow with the
// table); a light descriptor lookup against one that takes a reference (a table with two
// users); and d_lookup hits in a cache of 1,000 and of 1,000,000 entries under one
// directory against std::unordered_map lookups of the same names. Kernel objects live in
// kernel memory and kernel code runs on the board's CPU 0. Build without the sanitizers
// for meaningful figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "krevo_test.h"
#include "board.h"
#include "host_errno_off.h"
#include "test_fs.h"
#include <krevo/dcache.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/vmalloc.h>

namespace {

using namespace krevo;

constexpr unsigned long kNoFile = 1u << 20;

// A board with the caches up and the bench task able to hold kNoFile descriptors: 1 GB
// of RAM (the million entries need most of the 256 MB of low memory).
struct Bench {
  krevo_test::KernelEnv env;
  krevo_test::TestFs fs;
  filp* file = nullptr;
  Bench() : env(bench_support::large_board()) {
    env.run([this] {
      krevo_test::bring_up_tasks();
      krevo_test::bring_up_vfs();
      fs = krevo_test::make_test_fs();
      krevo_test::give_task_files(fs, kNoFile);
      dentry* d = krevo_test::add_entry(fs, fs.root(), "bench", S_IFREG | 0644);
      file = krevo_test::open_entry(fs, d, FM_READ, &empty_fops);
      dput(d);
    });
  }
};

Bench& bench() { return bench_support::instance<Bench>(); }

// Opens descriptors until `open` are open (the bench file, one reference each).
void open_up_to(unsigned open) {
  filp* f = bench().file;
  files_struct* files = current->files;
  static unsigned opened = 0;
  while (opened < open) {
    int fd = get_unused_fd_flags(0);
    BUG_ON(fd < 0);
    fd_install(static_cast<unsigned>(fd), get_file(f));
    opened++;
  }
  (void)files;
}

void BM_FdAllocInstallClose(benchmark::State& state) {
  unsigned open = static_cast<unsigned>(state.range(0));
  bench().env.run([&] {
    open_up_to(open);
    filp* f = bench().file;
    files_struct* files = current->files;
    for (auto _ : state) {
      int fd = get_unused_fd_flags(0);
      fd_install(static_cast<unsigned>(fd), get_file(f));
      benchmark::DoNotOptimize(fd);
      (void)__close_fd(files, static_cast<unsigned>(fd));
    }
    state.counters["capacity"] = files->table->capacity;
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FdAllocInstallClose)->Arg(10)->Arg(100000);

// Light: the table has one user, no reference is taken. Referenced: a second user of the
// table, so every lookup takes and drops a reference.
void BM_Fdget(benchmark::State& state) {
  bool shared = state.range(0) != 0;
  bench().env.run([&] {
    open_up_to(10);
    files_struct* files = current->files;
    if (shared) atomic_inc(&files->users);
    for (auto _ : state) {
      fd_ref r = __fdget(3);
      benchmark::DoNotOptimize(r.word);
      fd_ref_put(r);
    }
    if (shared) atomic_dec(&files->users);
  });
  state.SetLabel(shared ? "referenced" : "light");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fdget)->Arg(0)->Arg(1);

// The names: "n0000000" upwards. Lookups cycle through a random sample of them (every
// name when there are fewer), hashed in advance as a path walk hashes them.
constexpr unsigned kSample = 65536;
struct Key {
  char text[12];
  hashed_name name;
};

std::string name_of(unsigned i) {
  char b[12];
  std::snprintf(b, sizeof b, "n%07u", i);
  return b;
}

std::vector<unsigned> sample(unsigned n) {
  std::vector<unsigned> s(std::min(n, kSample));
  std::mt19937 rng(42);
  for (unsigned i = 0; i < s.size(); i++) s[i] = n <= kSample ? i : static_cast<unsigned>(rng() % n);
  std::shuffle(s.begin(), s.end(), rng);
  return s;
}

// A directory holding n negative entries, made once per size.
dentry* directory_of(unsigned n) {
  static std::unordered_map<unsigned, dentry*> dirs;
  auto it = dirs.find(n);
  if (it != dirs.end()) return it->second;
  krevo_test::TestFs& fs = bench().fs;
  char dname[16];
  std::snprintf(dname, sizeof dname, "dir%u", n);
  dentry* dir = krevo_test::add_entry(fs, fs.root(), dname, S_IFDIR | 0755);
  for (unsigned i = 0; i < n; i++) {
    char b[12];
    std::snprintf(b, sizeof b, "n%07u", i);
    dentry* d = d_alloc_name(dir, b);
    if (!d) return dirs[n] = nullptr;
    d_add(d, nullptr);
  }
  return dirs[n] = dir;
}

// A directory of n entries and the keys that look them up, made once per size (the
// benchmark function runs several times). The keys come first: a million entries leave
// too little memory for them afterwards.
struct LookupSet {
  dentry* dir = nullptr;
  Key* keys = nullptr;
  size_t count = 0;
};

LookupSet* lookup_set(unsigned n) {
  static std::unordered_map<unsigned, LookupSet> sets;
  auto it = sets.find(n);
  if (it != sets.end()) return it->second.dir ? &it->second : nullptr;
  LookupSet& set = sets[n];
  std::vector<unsigned> picks = sample(n);
  set.keys = static_cast<Key*>(vmalloc(picks.size() * sizeof(Key)));
  if (!set.keys) return nullptr;
  set.dir = directory_of(n);
  if (!set.dir) return nullptr;
  for (size_t i = 0; i < picks.size(); i++) {
    std::snprintf(set.keys[i].text, sizeof set.keys[i].text, "n%07u", picks[i]);
    set.keys[i].name.name = reinterpret_cast<const unsigned char*>(set.keys[i].text);
    set.keys[i].name.hash_len = hashlen_string(set.dir, set.keys[i].text);
  }
  set.count = picks.size();
  return &set;
}

void BM_DLookupHit(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  bool ok = true;
  bench().env.run([&] {
    LookupSet* set = lookup_set(n);
    if (!set) {
      ok = false;
      return;
    }
    size_t at = 0;
    for (auto _ : state) {
      dentry* d = d_lookup(set->dir, &set->keys[at].name);
      benchmark::DoNotOptimize(d);
      dput(d);
      if (++at == set->count) at = 0;
    }
  });
  if (!ok) state.SkipWithError("no memory for the entries");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DLookupHit)->Arg(1000)->Arg(1000000);

void BM_UnorderedMapHit(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  std::unordered_map<std::string, unsigned> map;
  map.reserve(n);
  for (unsigned i = 0; i < n; i++) map.emplace(name_of(i), i);
  std::vector<std::string> keys;
  for (unsigned i : sample(n)) keys.push_back(name_of(i));
  size_t at = 0;
  for (auto _ : state) {
    auto it = map.find(keys[at]);
    benchmark::DoNotOptimize(it);
    if (++at == keys.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapHit)->Arg(1000)->Arg(1000000);

}  // namespace
