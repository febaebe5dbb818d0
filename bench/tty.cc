// The terminal layer on the loopback driver of the terminal tests:
// - echo of one typed byte, from the driver's receive until the echo reaches the driver's
//   write, against the same round trip through a pseudo-terminal of the host;
// - received bytes through the flip buffers and N_TTY to a reader, in raw and in
//   canonical mode (80-byte lines), against a memcpy of the same volume;
// - OPOST writes of text lines (ONLCR) to the driver, against a memcpy of the volume.
//
// Kernel code runs in kernel context on the board's CPU 0; the whole measuring loop runs
// there. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "loopback.h"

// The host's open and fcntl (its <fcntl.h> would replace the kernel's O_* names), with
// the host's flag values.
extern "C" int open(const char* path, int flags, ...);
extern "C" int fcntl(int fd, int cmd, ...);

namespace {

constexpr int kHostRdwr = 02, kHostNoctty = 0400, kHostNonblock = 04000, kHostGetfl = 3, kHostSetfl = 4;

using namespace krevo;
using namespace tty_test;

constexpr size_t kVolume = 4000;

struct Bench {
  krevo_test::KernelEnv env;
  Loopback* lb = nullptr;
  OpenFile f;
  char* kbuf = nullptr;  // the reader's and writer's buffer, in kernel memory
  Bench() {
    env.run([&] {
      lb = make_loopback();
      f = open_line(lb, 0, O_RDWR | O_NONBLOCK);
      kbuf = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    });
  }
  void mode(tcflag_t lflag, tcflag_t oflag, tcflag_t iflag = ICRNL | IXON) {
    env.run([&] {
      termios t = get_termios(f);
      t.c_iflag = iflag;
      t.c_lflag = lflag;
      t.c_oflag = oflag;
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      set_termios(f, t);
    });
  }
  void drain() {
    while (f.file->fops->read(f.file, kbuf, 8192, &f.file->position) > 0) {
    }
  }
};
Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void BM_EchoKrevo(benchmark::State& state) {
  Bench& b = bench();
  b.mode(ECHO, OPOST | ONLCR);
  b.env.run([&] {
    tty_port* port = &b.lb->line[0].port;
    unsigned n = 0;
    for (auto _ : state) {
      tty_insert_flip_char(port, 'a', TTY_NORMAL);
      tty_flip_buffer_push(port);
      krevo_test::run_pending_work();
      if (b.lb->line[0].out_len != 1) state.SkipWithError("no echo");
      b.lb->line[0].out_len = 0;
      if (++n % 1024 == 0) b.drain();
    }
    b.drain();
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoKrevo);

void BM_EchoHostPty(benchmark::State& state) {
  int master = posix_openpt(kHostRdwr | kHostNoctty);
  if (master < 0 || grantpt(master) || unlockpt(master)) {
    state.SkipWithError("no host pseudo-terminal");
    return;
  }
  int slave = open(ptsname(master), kHostRdwr | kHostNoctty);
  char c = 'a', out;
  unsigned n = 0;
  char sink[4096];
  int flags = fcntl(slave, kHostGetfl);
  for (auto _ : state) {
    if (write(master, &c, 1) != 1 || read(master, &out, 1) != 1) state.SkipWithError("pty i/o");
    if (++n % 1024 == 0) {
      fcntl(slave, kHostSetfl, flags | kHostNonblock);
      while (read(slave, sink, sizeof sink) > 0) {
      }
      fcntl(slave, kHostSetfl, flags);
    }
  }
  close(slave);
  close(master);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoHostPty);

template <bool Canonical>
void BM_Receive(benchmark::State& state) {
  Bench& b = bench();
  // Raw as stty raw sets it (no input processing at all); canonical with the standard
  // input flags.
  b.mode(Canonical ? ICANON : 0, 0, Canonical ? ICRNL | IXON : 0);
  static unsigned char* data;
  b.env.run([&] {
    data = static_cast<unsigned char*>(kmalloc(kVolume, GFP_KERNEL));
    for (size_t i = 0; i < kVolume; i++) data[i] = i % 80 == 79 ? '\n' : static_cast<unsigned char>('a' + i % 26);
    tty_port* port = &b.lb->line[0].port;
    for (auto _ : state) {
      tty_insert_flip_string(port, data, kVolume);
      tty_flip_buffer_push(port);
      krevo_test::run_pending_work();
      size_t got = 0;
      while (got < kVolume) {
        krevo::ssize_t r = b.f.file->fops->read(b.f.file, b.kbuf, 8192, &b.f.file->position);
        if (r <= 0) {
          state.SkipWithError("short read");
          break;
        }
        got += static_cast<size_t>(r);
      }
    }
    kfree(data);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kVolume));
}
BENCHMARK_TEMPLATE(BM_Receive, false)->Name("BM_ReceiveRaw");
BENCHMARK_TEMPLATE(BM_Receive, true)->Name("BM_ReceiveCanonical");

void BM_WriteOpost(benchmark::State& state) {
  Bench& b = bench();
  b.mode(0, OPOST | ONLCR);
  b.env.run([&] {
    for (size_t i = 0; i < kVolume; i++) b.kbuf[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + i % 26);
    for (auto _ : state) {
      b.lb->line[0].out_len = 0;
      krevo::ssize_t r = b.f.file->fops->write(b.f.file, b.kbuf, kVolume, &b.f.file->position);
      if (r != static_cast<krevo::ssize_t>(kVolume)) state.SkipWithError("short write");
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kVolume));
}
BENCHMARK(BM_WriteOpost);

void BM_MemcpyVolume(benchmark::State& state) {
  static char src[kVolume], dst[kVolume];
  std::memset(src, 'a', sizeof src);
  void* (*volatile copy)(void*, const void*, size_t) = std::memcpy;
  for (auto _ : state) {
    copy(dst, src, kVolume);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kVolume));
}
BENCHMARK(BM_MemcpyVolume);

}  // namespace
