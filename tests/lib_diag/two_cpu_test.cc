// Diagnostics on both processors at once: serialised stack dumps and once-only sites.
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "krevo_test.h"
#include "pending_work.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include <krevo/dump_stack.h>
#include <krevo/once.h>
#include <krevo/workqueue.h>

using namespace krevo;

namespace {

// A console that is slow to write, so that unserialised dumps would interleave. It is a
// static of the image: the console list links it in place.
void slow_write(console*, const char*, unsigned) { std::this_thread::yield(); }
console slow_console;

TEST(TwoProcessors, StackDumpsDoNotInterleave) {
  krevo_test::KernelEnv env;
  std::string log;
  // The capture outlives one run, so its console lives in the test arena, not on a
  // kernel stack.
  slow_console = console{};
  slow_console.write = slow_write;
  slow_console.flags = CON_ENABLED;
  env.run([&] { register_console(&slow_console); });
  void* cap_mem = krevo_test::arena_alloc(sizeof(LogCapture), alignof(LogCapture));
  LogCapture* cap = nullptr;
  env.run([&] { cap = new (cap_mem) LogCapture; });
  auto dumps = [] {
    for (int i = 0; i < 20; i++) dump_stack();
  };
  env.run_both(dumps, dumps);
  env.run([&] {
    log = cap->text();
    (void)unregister_console(&slow_console);
    cap->~LogCapture();
  });
  krevo_test::arena_free(cap_mem);
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Each dump: the identification line, the stack words (continuation lines indented),
  // the call trace header and its entries; nothing of another dump between.
  int per_cpu[2] = {0, 0};
  size_t i = 0;
  while (i < lines.size()) {
    ASSERT_EQ(lines[i].rfind("CPU: ", 0), 0u) << i << ": " << lines[i];
    per_cpu[lines[i][5] - '0']++;
    ASSERT_LT(++i, lines.size());
    EXPECT_EQ(lines[i].rfind("Stack :", 0), 0u) << i << ": " << lines[i];
    while (++i < lines.size() && lines[i].rfind("       ", 0) == 0) {}
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i], "Call Trace:") << i;
    ASSERT_LT(++i, lines.size());
    EXPECT_EQ(lines[i].rfind("[<", 0), 0u) << i << ": " << lines[i];
    // The trace's closing newline ends a line that is complete already: no empty line.
    while (++i < lines.size() && lines[i].rfind("[<", 0) == 0) {}
  }
  EXPECT_EQ(per_cpu[0], 20);
  EXPECT_EQ(per_cpu[1], 20);
}

int runs;
void count_run() { __atomic_fetch_add(&runs, 1, __ATOMIC_RELAXED); }
bool site() { return DO_ONCE(count_run); }

TEST(TwoProcessors, OnceSiteRunsOnce) {
  krevo_test::KernelEnv env;
  int won[2] = {0, 0};
  runs = 0;
  env.run_both([&] { for (int i = 0; i < 100; i++) won[0] += site(); },
               [&] { for (int i = 0; i < 100; i++) won[1] += site(); });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(won[0] + won[1], 1);
  env.run([] {
    static_key_initialized = true;
    krevo_test::run_pending_work();
  });
}

}  // namespace
