// The page cache: a buffered read of a cached 64 MB file into a user buffer against the
// host C library's read of the same bytes from a host file in memory, and page lookups
// that hit with 10^3 and 10^5 pages cached.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "user_pages.h"
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/pagemap.h>
#include <krevo/percpu.h>
#include <krevo/radix-tree.h>
#include <krevo/slab.h>
#include <krevo/swap.h>
#include <krevo/uio.h>

namespace {

using krevo_test::KernelEnv;

constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;  // the user buffer: 16 pages
constexpr unsigned kChunkPages = kChunk / 4096;

// A cached file: a mapping whose pages are all up to date, with the records the buffered
// read reads (its host inode and instance, an open file that updates no access time).
struct CachedFile {
  krevo::filp* f;
};

int zero_readpage(krevo::filp*, krevo::page* pg) {
  std::memset(krevo::page_address(pg), 0x5A, 4096);
  krevo::page_endio(pg, false, 0);
  return 0;
}
const krevo::address_operations zero_aops = {.readpage = zero_readpage};

void bring_up_cache() {
  for (unsigned cpu = 0; cpu < krevo::NR_CPUS; cpu++) *per_cpu_ptr(krevo::radix_tree_preloads, cpu) = {};
  krevo::radix_tree_init();
}

CachedFile make_cached_file(unsigned long pages) {
  using namespace krevo;
  auto* sb = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_KERNEL));
  sb->s_maxbytes = 0x7fffffffffffffffll;
  auto* ino = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
  ino->i_sb = sb;
  ino->i_blkbits = 12;
  ino->i_mapping = &ino->i_data;
  address_space_init_once(&ino->i_data);
  ino->i_data.host = ino;
  ino->i_data.a_ops = &zero_aops;
  ino->i_data.gfp_mask = GFP_HIGHUSER_MOVABLE;
  i_size_write(ino, static_cast<loff_t>(pages) * 4096);
  auto* f = static_cast<filp*>(kzalloc(sizeof(filp), GFP_KERNEL));
  f->inode = ino;
  f->mapping = &ino->i_data;
  f->open_flags = O_NOATIME;
  f->mode = FM_READ;
  file_ra_state_init(&f->readahead, f->mapping);
  for (unsigned long i = 0; i < pages; i++) {
    page* pg = read_cache_page_gfp(f->mapping, i, GFP_KERNEL);
    if (IS_ERR(pg)) std::abort();
    put_page(pg);
  }
  lru_add_drain();
  return {f};
}

void BM_CachedRead64M(benchmark::State& state) {
  KernelEnv env(KernelEnv::board_with_ram(160));
  std::vector<krevo_test::Page> layout(kChunkPages, krevo_test::Page::Mapped);
  krevo_test::UserPages up(env, layout);
  CachedFile file{};
  env.run([&] {
    bring_up_cache();
    file = make_cached_file(kFileBytes / 4096);
  });
  for (auto _ : state) {
    up.run_with_user_limit([&] {
      krevo::loff_t pos = 0;
      while (pos < static_cast<krevo::loff_t>(kFileBytes)) {
        krevo::iovec v{up.user(0), kChunk};
        krevo::iov_iter it;
        krevo::iov_iter_init(&it, krevo::READ, &v, 1, kChunk);
        krevo::kiocb k;
        krevo::sync_kiocb_init(&k, file.f);
        k.pos = pos;
        if (krevo::generic_file_read_iter(&k, &it) != static_cast<krevo::ssize_t>(kChunk)) std::abort();
        pos = k.pos;
      }
    });
  }
  if (*up.host(100) != 0x5A) state.SkipWithError("the read did not copy");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_CachedRead64M)->Unit(benchmark::kMillisecond);

void BM_HostRead64M(benchmark::State& state) {
  // A file on the host's memory file system.
  const char* path = "/dev/shm/krevo-bench-pagecache";
  std::FILE* fp = std::fopen(path, "w+");
  std::vector<char> data(kFileBytes, 0x5A);
  if (!fp || std::fwrite(data.data(), 1, data.size(), fp) != data.size() || std::fflush(fp) != 0) {
    state.SkipWithError("no host file in memory");
    return;
  }
  std::remove(path);
  int fd = fileno(fp);
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    off_t pos = 0;
    while (pos < static_cast<off_t>(kFileBytes)) {
      ssize_t r = pread(fd, buf.data(), kChunk, pos);
      if (r != static_cast<ssize_t>(kChunk)) std::abort();
      pos += r;
      benchmark::ClobberMemory();
    }
  }
  std::fclose(fp);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_HostRead64M)->Unit(benchmark::kMillisecond);

// find_get_page hits over a mapping holding n pages, at indices spread over all of them.
void BM_FindGetPageHit(benchmark::State& state) {
  const unsigned long n = static_cast<unsigned long>(state.range(0));
  KernelEnv env(KernelEnv::board_with_ram(n > 10000 ? 640 : 64));
  CachedFile file{};
  env.run([&] {
    bring_up_cache();
    file = make_cached_file(n);
  });
  constexpr unsigned kLookups = 4096;
  for (auto _ : state) {
    env.run([&] {
      unsigned long index = 0;
      for (unsigned i = 0; i < kLookups; i++) {
        krevo::page* pg = krevo::find_get_page(file.f->mapping, index);
        benchmark::DoNotOptimize(pg);
        krevo::put_page(pg);
        index = (index + 7919) % n;
      }
    });
  }
  state.counters["ns_per_lookup"] = benchmark::Counter(static_cast<double>(state.iterations()) * kLookups,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FindGetPageHit)->Arg(1000)->Arg(100000);

}  // namespace
