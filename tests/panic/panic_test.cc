// Notifier chains, warnings, taints, oops framing and panics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "log_capture.h"
#include "user_task.h"
#include <krevo/dump_stack.h>
#include <krevo/atomic.h>
#include <krevo/delay.h>
#include <krevo/kernel.h>
#include <krevo/notifier.h>
#include <krevo/reboot.h>
#include <krevo/slab.h>
#include "asm/cpu-info.h"
#include "asm/reboot.h"
#include "asm/brcmstb.h"
#include "sim/board.h"
#include "sim/clock.h"

using namespace krevo;

namespace {

// --- Notifier chains -------------------------------------------------------------------------

// Blocks that record the order they ran in and answer a chosen value.
struct Recorder {
  notifier_block nb;
  int id;
  int answer;
};
std::vector<int>* ran;

int record(notifier_block* nb, unsigned long, void*) {
  auto* r = reinterpret_cast<Recorder*>(nb);
  ran->push_back(r->id);
  return r->answer;
}

// One chain of each kind behind one set of calls.
struct AnyChain {
  virtual ~AnyChain() = default;
  virtual int reg(notifier_block* nb) = 0;
  virtual int unreg(notifier_block* nb) = 0;
  virtual int call(int nr_to_call, int* nr_calls) = 0;
};
struct AtomicChain : AnyChain {
  atomic_notifier_head h;
  int reg(notifier_block* nb) override { return atomic_notifier_chain_register(&h, nb); }
  int unreg(notifier_block* nb) override { return atomic_notifier_chain_unregister(&h, nb); }
  int call(int n, int* c) override { return __atomic_notifier_call_chain(&h, 0, nullptr, n, c); }
};
struct BlockingChain : AnyChain {
  blocking_notifier_head h;
  int reg(notifier_block* nb) override { return blocking_notifier_chain_register(&h, nb); }
  int unreg(notifier_block* nb) override { return blocking_notifier_chain_unregister(&h, nb); }
  int call(int n, int* c) override { return __blocking_notifier_call_chain(&h, 0, nullptr, n, c); }
};
struct RawChain : AnyChain {
  raw_notifier_head h;
  int reg(notifier_block* nb) override { return raw_notifier_chain_register(&h, nb); }
  int unreg(notifier_block* nb) override { return raw_notifier_chain_unregister(&h, nb); }
  int call(int n, int* c) override { return __raw_notifier_call_chain(&h, 0, nullptr, n, c); }
};

template <typename Chain>
void chain_rules() {
  std::vector<int> order;
  ran = &order;
  // Heads and blocks live in kernel memory: the image's statics. Each run leaves the
  // chain empty again.
  static Chain chain;
  static Recorder r[5];
  const int prio[5] = {0, 10, 10, 5, -3};
  for (int i = 0; i < 5; i++) {
    r[i] = {{record, nullptr, prio[i]}, i, NOTIFY_OK};
    EXPECT_EQ(chain.reg(&r[i].nb), 0);
  }
  // Higher priority first; equal priorities in registration order.
  int calls = 0;
  EXPECT_EQ(chain.call(-1, &calls), NOTIFY_OK);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0, 4}));
  EXPECT_EQ(calls, 5);
  // A limited walk calls and counts only that many.
  order.clear();
  calls = 0;
  EXPECT_EQ(chain.call(2, &calls), NOTIFY_OK);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(calls, 2);
  // A stop ends the walk with the stopping value; a plain failure bit too.
  for (int answer : {NOTIFY_STOP, NOTIFY_BAD}) {
    r[3].answer = answer;
    order.clear();
    calls = 0;
    EXPECT_EQ(chain.call(-1, &calls), answer);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(calls, 3);
  }
  // Removing twice: the second time the block is not there.
  EXPECT_EQ(chain.unreg(&r[2].nb), 0);
  EXPECT_EQ(chain.unreg(&r[2].nb), -ENOENT);
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(chain.unreg(&r[i].nb), 0);
  order.clear();
  EXPECT_EQ(chain.call(-1, nullptr), NOTIFY_DONE);
  EXPECT_TRUE(order.empty());
}

KERNEL_TEST(Notifier, OrderLimitsStopsAndRemovalOnEveryKind) {
  system_state = SYSTEM_RUNNING;
  chain_rules<AtomicChain>();
  chain_rules<BlockingChain>();
  chain_rules<RawChain>();
  // While booting, blocking chains change without their semaphore: same rules.
  system_state = SYSTEM_BOOTING;
  chain_rules<BlockingChain>();
}

KERNEL_TEST(Notifier, ConditionalRegistrationLeavesAPresentBlockAlone) {
  std::vector<int> order;
  ran = &order;
  static blocking_notifier_head h;
  static Recorder a{{record, nullptr, 5}, 1, NOTIFY_OK}, b{{record, nullptr, 1}, 2, NOTIFY_OK};
  system_state = SYSTEM_RUNNING;
  EXPECT_EQ(blocking_notifier_chain_register(&h, &a.nb), 0);
  EXPECT_EQ(blocking_notifier_chain_register(&h, &b.nb), 0);
  EXPECT_EQ(blocking_notifier_chain_cond_register(&h, &b.nb), 0);
  EXPECT_EQ(blocking_notifier_chain_cond_register(&h, &a.nb), 0);
  EXPECT_EQ(blocking_notifier_call_chain(&h, 0, nullptr), NOTIFY_OK);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  system_state = SYSTEM_BOOTING;
}

// An atomic chain walked on one processor while the other adds and removes blocks and
// frees each as soon as its removal returns: a walk still inside a freed block would be
// a use after free.
struct Counted {
  notifier_block nb;
  Atomic<int>* hits;
};
int count_hit(notifier_block* nb, unsigned long, void*) {
  reinterpret_cast<Counted*>(nb)->hits->fetch_add(1, mo::relaxed);
  return NOTIFY_DONE;
}

TEST(Notifier, AtomicRemovalWaitsForWalkers) {
  static atomic_notifier_head h;
  static Atomic<int> hits{0}, done{0};
  krevo_test::KernelEnv env;
  env.run_both(
      [] {
        for (int i = 0; i < 300; i++) {
          auto* c = static_cast<Counted*>(kmalloc(sizeof(Counted), GFP_KERNEL));
          ASSERT_NE(c, nullptr);
          *c = {{count_hit, nullptr, i % 3}, &hits};
          int before = hits.load(mo::relaxed);
          EXPECT_EQ(atomic_notifier_chain_register(&h, &c->nb), 0);
          // Until the walker has passed through this block at least once.
          while (hits.load(mo::relaxed) == before) cpu_relax();
          EXPECT_EQ(atomic_notifier_chain_unregister(&h, &c->nb), 0);
          kfree(c);
        }
        done.store(1, mo::release);
      },
      [] {
        while (!done.load(mo::acquire)) (void)atomic_notifier_call_chain(&h, 0, nullptr);
      });
  EXPECT_GE(hits.load(mo::relaxed), 300);
}

// --- Warnings and taints --------------------------------------------------------------------

KERNEL_TEST(Warn, ReportTextAndTaint) {
  LogCapture log;
  EXPECT_STREQ(print_tainted(), "Not tainted");
  EXPECT_EQ(test_taint(TAINT_WARN), 0);
  int line = __LINE__ + 1;
  bool hit = WARN(1 + 1 == 2, "bad count %d\n", 3);
  EXPECT_TRUE(hit);
  EXPECT_FALSE(WARN_ON(false));
  std::string text = strip_log_times(log.text());
  std::string where = "WARNING: CPU: 0 PID: 1 at " + std::string(__FILE__) + ":" + std::to_string(line) + " ";
  size_t cut = text.find("------------[ cut here ]------------\n");
  ASSERT_NE(cut, std::string::npos) << text;
  EXPECT_EQ(text.find(where), cut + 37) << text;
  EXPECT_NE(text.find("bad count 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Call Trace:"), std::string::npos) << text;
  EXPECT_NE(text.find("---[ end trace "), std::string::npos) << text;
  // W sits at bit 9: the ninth character after "Tainted: ", bits 1 to 15 in order.
  EXPECT_EQ(test_taint(TAINT_WARN), 1);
  EXPECT_EQ(get_taint(), 1ul << TAINT_WARN);
  EXPECT_STREQ(print_tainted(), "Tainted:         W      ");
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
  add_taint(TAINT_LIVEPATCH, LOCKDEP_STILL_OK);
  add_taint(TAINT_FORCED_MODULE, LOCKDEP_STILL_OK);
  EXPECT_STREQ(print_tainted(), "Tainted: F   B   W     K");
  EXPECT_EQ(std::strlen(print_tainted()) + 1, TAINT_STRING_LEN - 1);
  // A warning taints with the flag it names; one without a file names the caller only.
  warn_slowpath_fmt_taint(nullptr, 0, TAINT_USER, "%s", "user\n");
  EXPECT_EQ(test_taint(TAINT_USER), 1);
  EXPECT_NE(strip_log_times(log.text()).find("WARNING: CPU: 0 PID: 1 at "), std::string::npos);
}

KERNEL_TEST(Oops, EndMarkersCountUpFromARandomStart) {
  LogCapture log;
  print_oops_end_marker();
  print_oops_end_marker();
  std::string text = strip_log_times(log.text());
  unsigned long long a = 0, b = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "---[ end trace %16llx ]---\n---[ end trace %16llx ]---\n", &a, &b), 2)
      << text;
  EXPECT_EQ(b, a + 1);
  // oops_enter/oops_exit frame a report with the end marker; the first processor to
  // report passes at once, and may print.
  pause_on_oops = 1;
  oops_enter();
  oops_exit();
  pause_on_oops = 0;
  EXPECT_NE(strip_log_times(log.text()).find("---[ end trace " + [&] {
              char buf[17];
              std::snprintf(buf, sizeof buf, "%016llx", b + 1);
              return std::string(buf);
            }()),
            std::string::npos);
}

KERNEL_TEST(Oops, BootOption) {
  char panic_word[] = "panic", other[] = "halt";
  EXPECT_EQ(oops_setup(nullptr), -EINVAL);
  EXPECT_EQ(oops_setup(other), 0);
  EXPECT_EQ(panic_on_oops, 0);
  EXPECT_EQ(oops_setup(panic_word), 0);
  EXPECT_EQ(panic_on_oops, 1);
}

// --- Panics ----------------------------------------------------------------------------------

// A panic in a fresh environment whose log goes to stderr; the run ends where the board
// stops (the tests' blinker ends the final loop with status 1; a chip reset is 100).
template <typename F>
void panic_run(F body) {
  krevo_test::KernelEnv env;
  env.exit_on_kernel_stop();
  env.run([&] {
    kernel_log_to_stderr();
    body();
  });
  std::exit(50);
}

int second_warning(notifier_block*, unsigned long, void* msg) {
  WARN(1, "inside the panic: %s", static_cast<const char*>(msg));
  return NOTIFY_DONE;
}

TEST(PanicDeathTest, StopsForGoodWithoutATimeout) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(panic_run([] { panic("disk %d lost", 3); }), ::testing::ExitedWithCode(1),
              "Kernel panic - not syncing: disk 3 lost\n(.|\n)*"
              "---\\[ end Kernel panic - not syncing: disk 3 lost\n");
}

TEST(PanicDeathTest, WarningUnderPanicOnWarnPanicsOnce) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(panic_run([] {
                static notifier_block nb{second_warning, nullptr, 0};
                atomic_notifier_chain_register(&panic_notifier_list, &nb);
                panic_on_warn = 1;
                WARN_ON(true);
              }),
              ::testing::ExitedWithCode(1),
              "Kernel panic - not syncing: panic_on_warn set ...\n\n(.|\n)*"
              "inside the panic: panic_on_warn set(.|\n)*---\\[ end trace [0-9a-f]{16} \\]---\n"
              "(.|\n)*---\\[ end Kernel panic - not syncing: panic_on_warn set ...\n");
}

TEST(PanicDeathTest, RestartsAtOnceWithANegativeTimeout) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(panic_run([] {
                _machine_restart = brcm_machine_restart_mips;
                panic_timeout = -1;
                panic("now");
              }),
              ::testing::ExitedWithCode(100), "Kernel panic - not syncing: now\n");
}

// The wait before the restart counts board time in 100 ms busy steps: with a delay loop
// of one poll (20 ns of board time) per pass, one second of waiting is one board second.
TEST(PanicDeathTest, RestartsAfterTheTimeout) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env(krevo_test::UserTask::board());
        env.exit_on_kernel_stop();
        sim::Board* board = &env.board();
        env.board().exit_hook = [board](int status) {
          std::uint64_t ns = board->clock().now_ns();
          std::fprintf(stderr, "restart after %llu ms\n", static_cast<unsigned long long>(ns / 1000000));
          std::_Exit(status);
        };
        env.run([] {
          kernel_log_to_stderr();
          current_cpu_data().udelay_val = 1000000 / sim::Clock::kPollCostNs;
          _machine_restart = brcm_machine_restart_mips;
          static int blinks;
          panic_blink = [](int) -> long {
            blinks++;
            return 0;
          };
          panic_timeout = 1;
          panic("later");
        });
        std::exit(50);
      },
      ::testing::ExitedWithCode(100),
      "Kernel panic - not syncing: later\n(.|\n)*Rebooting in 1 seconds..(.|\n)*restart after 10[0-9][0-9] ms\n");
}

}  // namespace
