// epoll and poll on the board: an epoll_wait that finds one ready event counter among
// 10,000 watched ones against a poll over the same 10,000 descriptors; and the wake-up
// latency of a poller on CPU 1 when CPU 0 writes into its pipe, against a host thread
// polling a host pipe that the main thread writes. Build without the sanitizers for
// meaningful figures.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

// The host's poll bits are macros; keep the one the host poller needs and clear the
// names the kernel's headers define.
namespace {
constexpr short kHostPollIn = POLLIN;
}
#undef POLLIN
#undef POLLPRI
#undef POLLOUT
#undef POLLERR
#undef POLLHUP
#undef POLLNVAL
#undef POLLRDNORM
#undef POLLRDBAND
#undef POLLWRNORM
#undef POLLWRBAND
#undef POLLMSG
#undef POLLRDHUP

#include "krevo_test.h"
#include "host_errno_off.h"
#include "host_clocks_off.h"
#include "test_fs.h"
#include <krevo/anon_inodes.h>
#include <krevo/eventfd.h>
#include <krevo/eventpoll.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/hrtimer.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/poll.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>

namespace {

using namespace krevo;

constexpr int kWatched = 10000;

struct Bench {
  krevo_test::KernelEnv env;
  int ep = -1;
  krevo::pollfd* pfds = nullptr;
  epoll_event* events = nullptr;
  int pipe_fd[2] = {-1, -1};
  char* byte = nullptr;
  Bench() {
    env.run([this] {
      krevo_test::bring_up_tasks();
      krevo_test::bring_up_vfs();
      krevo_test::TestFs fs = krevo_test::make_test_fs();
      krevo_test::give_task_files(fs, 4 * kWatched);
      if (init_pipe_fs() || anon_inode_init() || eventpoll_init()) std::abort();
      hrtimers_init();
      ep = static_cast<int>(sys_epoll_create1(0));
      pfds = static_cast<krevo::pollfd*>(kzalloc(kWatched * sizeof(krevo::pollfd), GFP_KERNEL));
      events = static_cast<epoll_event*>(kzalloc(16 * sizeof(epoll_event), GFP_KERNEL));
      byte = static_cast<char*>(kzalloc(64, GFP_KERNEL));
      if (ep < 0 || !pfds || !events || !byte) std::abort();
      for (int i = 0; i < kWatched; i++) {
        // The counter in the middle holds 1 and is readable; the others hold 0.
        int fd = static_cast<int>(sys_eventfd2(i == kWatched / 2 ? 1 : 0, 0));
        if (fd < 0) std::abort();
        pfds[i] = {fd, static_cast<s16>(POLLIN), 0};
        events[0] = {EPOLLIN, 0, static_cast<u64>(fd)};
        if (sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd, &events[0])) std::abort();
      }
      if (sys_pipe2(pipe_fd, O_NONBLOCK)) std::abort();
    });
    env.run_on(1, [this] {
      (void)hrtimers_prepare_cpu(1);
      krevo_test::give_task_files(krevo_test::make_test_fs(), 64);
    });
  }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void BM_KernelEpollWaitOneOf10000(benchmark::State& state) {
  Bench& b = bench();
  b.env.run([&] {
    for (auto _ : state)
      if (sys_epoll_wait(b.ep, b.events, 16, 0) != 1) std::abort();
  });
}
BENCHMARK(BM_KernelEpollWaitOneOf10000);

void BM_KernelPollOneOf10000(benchmark::State& state) {
  Bench& b = bench();
  b.env.run([&] {
    for (auto _ : state)
      if (sys_poll(b.pfds, kWatched, 0) != 1) std::abort();
  });
}
BENCHMARK(BM_KernelPollOneOf10000);

// One round: CPU 0 writes a byte and waits until the poller on CPU 1 has returned from
// poll and read it.
void BM_KernelPollWakeUpAcrossCpus(benchmark::State& state) {
  Bench& b = bench();
  static Atomic<long> rounds;
  static Atomic<int> stop;
  static filp* rfile;
  static filp* wfile;
  static int poll_fd;
  rounds.store(0);
  stop.store(0);
  b.env.run([&] {
    rfile = fget(static_cast<unsigned>(b.pipe_fd[0]));
    wfile = fget(static_cast<unsigned>(b.pipe_fd[1]));
  });
  b.env.run_on(1, [] {
    // The poller's own descriptor for the read end.
    poll_fd = get_unused_fd_flags(0);
    if (poll_fd < 0) std::abort();
    get_file(rfile);
    fd_install(static_cast<unsigned>(poll_fd), rfile);
  });
  b.env.run_both(
      [&] {
        char* byte = b.byte;
        for (auto _ : state) {
          long before = rounds.load();
          if (sys_write(static_cast<unsigned>(b.pipe_fd[1]), byte, 1) != 1) std::abort();
          while (rounds.load() == before) cpu_relax();
        }
        stop.store(1);
        if (sys_write(static_cast<unsigned>(b.pipe_fd[1]), byte, 1) != 1) std::abort();
      },
      [&] {
        auto* pfd = static_cast<krevo::pollfd*>(kzalloc(sizeof(krevo::pollfd), GFP_KERNEL));
        char* buf = static_cast<char*>(kzalloc(64, GFP_KERNEL));
        int fd = poll_fd;
        while (!stop.load()) {
          *pfd = {fd, static_cast<s16>(POLLIN), 0};
          if (sys_poll(pfd, 1, -1) != 1) std::abort();
          if (sys_read(static_cast<unsigned>(fd), buf, 64) <= 0) continue;
          rounds.store(rounds.load() + 1);
        }
        kfree(pfd);
        kfree(buf);
      });
  b.env.run_on(1, [] { (void)sys_close(static_cast<unsigned>(poll_fd)); });
  b.env.run([] {
    fput(rfile);
    fput(wfile);
  });
}
BENCHMARK(BM_KernelPollWakeUpAcrossCpus)->UseRealTime();

void BM_HostPollWakeUp(benchmark::State& state) {
  int fd[2];
  if (pipe(fd)) std::abort();
  static std::atomic<long> rounds;
  static std::atomic<int> stop;
  rounds = 0;
  stop = 0;
  struct Args {
    int rfd;
  } args{fd[0]};
  pthread_t poller;
  pthread_create(
      &poller, nullptr,
      [](void* p) -> void* {
        int rfd = static_cast<Args*>(p)->rfd;
        char buf[64];
        while (!stop.load()) {
          struct ::pollfd pfd = {rfd, kHostPollIn, 0};
          if (::poll(&pfd, 1, -1) != 1) std::abort();
          if (::read(rfd, buf, sizeof buf) <= 0) continue;
          rounds.fetch_add(1);
        }
        return nullptr;
      },
      &args);
  char byte = 'x';
  for (auto _ : state) {
    long before = rounds.load();
    if (::write(fd[1], &byte, 1) != 1) std::abort();
    while (rounds.load() == before) {
    }
  }
  stop = 1;
  if (::write(fd[1], &byte, 1) != 1) std::abort();
  pthread_join(poller, nullptr);
  close(fd[0]);
  close(fd[1]);
}
BENCHMARK(BM_HostPollWakeUp)->UseRealTime();

}  // namespace
