// A board goes away while thread 1 is running — in a busy loop, waiting in `wait`,
// polling in native code, or stopped on a fatal board error or the board's halt — and
// takes that thread with it: the destructor returns and the process has no more threads
// than before the board.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "asm/hosted.h"
#include "krevo_test.h"
#include "sim/board.h"

namespace {

unsigned host_threads() {
  unsigned n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// A thread that has been joined may still be listed for a moment while the host
// reaps it; anything that stays is a thread left behind.
unsigned host_threads_settled(unsigned expect) {
  unsigned n = host_threads();
  for (int i = 0; i < 2000 && n != expect; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = host_threads();
  }
  return n;
}

constexpr std::uint32_t kStartPhys = 0x00100000u;  // thread 1 starts at 0xA0100000

std::atomic<unsigned> g_native_polls{0};
void polling_gate(std::uint32_t) {
  for (;;) {
    g_native_polls.fetch_add(1);
    hw_poll();
  }
}
void halting_gate(std::uint32_t) { sim::Board::instance()->halt_cpu_thread(3); }

struct Scene {
  const char* what;
  std::uint32_t code[3];      // at thread 1's start (unused with a gate)
  hw_gate_fn gate;            // bound at thread 1's start
  std::uint32_t relocation;   // thread 1's reset-vector relocation
  int exit_status;            // the board's exit status afterwards, -1 for none
  bool parks_by_itself;       // the thread stops before the board goes away
};

const Scene kScenes[] = {
    {"busy loop", {0x1000FFFF, 0, 0}, nullptr, 0xA0100000u, -1, false},
    {"waiting in wait", {0x42000020, 0x1000FFFE, 0}, nullptr, 0xA0100000u, -1, false},
    {"polling in native code", {}, polling_gate, 0xA0100000u, -1, false},
    // No memory at the reset vector nor at the exception vector: a fatal board error.
    {"fatal board error", {}, nullptr, 0xBF000000u, 0x7e, true},
    {"board halted from thread 1", {}, halting_gate, 0xA0100000u, 3, true},
};

TEST(Teardown, BoardStopsAndJoinsARunningThread1) {
  for (const Scene& s : kScenes) {
    SCOPED_TRACE(s.what);
    unsigned before = host_threads();
    ASSERT_GT(before, 0u) << "cannot list the process's threads";
    {
      krevo_test::KernelEnv env;
      std::memcpy(env.board().ram_ptr(kStartPhys), s.code, sizeof s.code);
      g_native_polls = 0;
      env.run([&] {
        hw_io_write(sim::kBmipsCoreBase + sim::kRelocVecCtl1, 4, s.relocation);
        hw_icache_invalidate(0x80000000u + kStartPhys, sizeof s.code);
        if (s.gate) hw_bind_gate(0xA0000000u + kStartPhys, s.gate);
        hw_mtc0(22, 2, hw_mfc0(22, 2) | 1u);
      });
      EXPECT_TRUE(env.board().cpu(1).running() || s.parks_by_itself);
      // A thread that parks by itself may already be gone.
      if (s.parks_by_itself)
        EXPECT_LE(host_threads(), before + 1);
      else
        EXPECT_EQ(host_threads(), before + 1);
      // Let the thread get where it is going.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      auto arrived = [&] {
        if (s.parks_by_itself) return !env.board().cpu(1).running();
        if (s.gate == polling_gate) return g_native_polls.load() > 100;
        return env.board().cpu(1).instructions() > 0;
      };
      while (!arrived() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(arrived());
      int status = -1;
      env.board().exit_requested(&status);
      EXPECT_EQ(status, s.exit_status);
    }
    EXPECT_EQ(host_threads_settled(before), before);
  }
}

}  // namespace
