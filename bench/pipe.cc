// Pipes: one write and one read of the same size (1 byte, 64 KB) through a kernel pipe on
// the board's CPU 0, against the same round on a host pipe in one host thread; and the
// throughput of a stream written in 100-byte, 4 KB and 64 KB writes by a task on CPU 0
// and read by a task on CPU 1, against a host pipe between two host threads. Build
// without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "test_fs.h"
#include "fs_board.h"
#include <krevo/fs.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>

namespace {

using namespace krevo;

struct Bench {
  krevo_test::KernelEnv env;
  int fd[2] = {-1, -1};
  char* buf = nullptr;
  Bench() {
    env.run([this] {
      krevo_test::bring_up_tasks();
      krevo_test::bring_up_vfs();
      krevo_test::TestFs fs = krevo_test::make_test_fs();
      krevo_test::give_task_files(fs, 1024);
      if (init_pipe_fs() || sys_pipe2(fd, 0)) std::abort();
      buf = static_cast<char*>(kzalloc(65536, GFP_KERNEL));
    });
  }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void BM_KernelPipeRound(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Bench& b = bench();
  b.env.run([&] {
    for (auto _ : state) {
      long w = sys_write(static_cast<unsigned>(b.fd[1]), b.buf, n);
      long r = sys_read(static_cast<unsigned>(b.fd[0]), b.buf, n);
      if (w != static_cast<long>(n) || r != static_cast<long>(n)) std::abort();
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_KernelPipeRound)->Arg(1)->Arg(65536);

void BM_HostPipeRound(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  int fd[2];
  if (pipe(fd)) std::abort();
  std::vector<char> buf(65536);
  for (auto _ : state) {
    ::ssize_t w = write(fd[1], buf.data(), n);
    size_t got = 0;
    while (got < n) {
      ::ssize_t r = read(fd[0], buf.data() + got, n - got);
      if (r <= 0) std::abort();
      got += static_cast<size_t>(r);
    }
    if (w != static_cast<::ssize_t>(n)) std::abort();
  }
  close(fd[0]);
  close(fd[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_HostPipeRound)->Arg(1)->Arg(65536);

// --- A stream between the two processors ------------------------------------------------

// Bytes each iteration moves from the writer to the reader.
constexpr size_t kVolume = 1u << 20;
constexpr size_t kReadSize = 65536;

struct CrossBench {
  fs_test::FsBoard board;
  int fd[2] = {-1, -1};
  char* wbuf = nullptr;
  char* rbuf = nullptr;
  CrossBench() {
    board.env().run([this] {
      if (init_pipe_fs() || sys_pipe2(fd, 0)) std::abort();
      wbuf = static_cast<char*>(kzalloc(kReadSize, GFP_KERNEL));
      rbuf = static_cast<char*>(kzalloc(kReadSize, GFP_KERNEL));
    });
    board.env().run_on(1, [] { fs_test::share_files_with_cpu0(); });
  }
};

CrossBench& cross() {
  static CrossBench* b = new CrossBench();
  return *b;
}

void BM_KernelPipeAcrossCpus(benchmark::State& state) {
  size_t chunk = static_cast<size_t>(state.range(0));
  CrossBench& b = cross();
  for (auto _ : state) {
    b.board.env().run_both(
        [&] {
          for (size_t left = kVolume; left;) {
            size_t n = std::min(chunk, left);
            if (sys_write(static_cast<unsigned>(b.fd[1]), b.wbuf, n) != static_cast<long>(n)) std::abort();
            left -= n;
          }
        },
        [&] {
          for (size_t got = 0; got < kVolume;) {
            long n = sys_read(static_cast<unsigned>(b.fd[0]), b.rbuf, kReadSize);
            if (n <= 0) std::abort();
            got += static_cast<size_t>(n);
          }
        });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
}
BENCHMARK(BM_KernelPipeAcrossCpus)->Arg(100)->Arg(4096)->Arg(65536)->UseRealTime();

void BM_HostPipeAcrossThreads(benchmark::State& state) {
  size_t chunk = static_cast<size_t>(state.range(0));
  int fd[2];
  if (pipe(fd)) std::abort();
  std::vector<char> wbuf(kReadSize), rbuf(kReadSize);
  for (auto _ : state) {
    std::thread reader([&] {
      for (size_t got = 0; got < kVolume;) {
        ::ssize_t n = read(fd[0], rbuf.data(), kReadSize);
        if (n <= 0) std::abort();
        got += static_cast<size_t>(n);
      }
    });
    for (size_t left = kVolume; left;) {
      size_t n = std::min(chunk, left);
      if (write(fd[1], wbuf.data(), n) != static_cast<::ssize_t>(n)) std::abort();
      left -= n;
    }
    reader.join();
  }
  close(fd[0]);
  close(fd[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
}
BENCHMARK(BM_HostPipeAcrossThreads)->Arg(100)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace
