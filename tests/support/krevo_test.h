// The test environment: a board, and kernel code run on its simulated processors.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "kernel_memory.h"
#include "sim/board.h"

namespace krevo {
struct task_struct;
struct signal_struct;
struct sighand_struct;
}  // namespace krevo

namespace krevo_test {

// A powered board whose processors run kernel code on kernel stacks in simulated RAM,
// with gp at that stack's thread information, in kernel mode with interrupts off. One
// per test.
class KernelEnv {
 public:
  explicit KernelEnv(sim::Settings settings = small_board());
  ~KernelEnv();

  sim::Board& board() { return *board_; }
  // Runs fn on simulated CPU 0 in kernel context; returns when fn returns.
  void run(const std::function<void()>& fn);
  // Runs fn0 on simulated CPU 0 and fn1 on simulated CPU 1 at the same time (CPU 1 is
  // a second host thread with a kernel stack and thread information of its own, cpu 1,
  // and Context = 1 << 25). Both start together; returns when both have returned.
  void run_both(const std::function<void()>& fn0, const std::function<void()>& fn1);
  // run_both with CPU 1 counted online meanwhile: a grace period started on either
  // processor then waits for the other's read-side sections (with one processor online
  // it ends at once, which holds only while no other processor runs kernel code).
  void run_both_online(const std::function<void()>& fn0, const std::function<void()>& fn1);
  // Runs fn on simulated processor `cpu` in kernel context from the calling host thread,
  // which acts as that processor until fn returns (run and run_both are built on it).
  void run_on(unsigned cpu, const std::function<void()>& fn);
  // Makes a kernel stop (panic, kernel bug) end the host process with the stop status
  // instead of parking the processor: for death tests, called inside the statement.
  void exit_on_kernel_stop();
  // Everything UART 0 transmitted so far.
  std::string uart0_output() const;

  static sim::Settings small_board();
  // The small board with ram_mb MB of RAM.
  static sim::Settings board_with_ram(unsigned ram_mb);

 private:

  std::unique_ptr<sim::Board> board_;
  std::shared_ptr<std::string> uart0_;
};

// A test whose whole body is kernel context: it runs on CPU 0 of a board of its own, on
// a kernel stack, so the body's locals are kernel memory. The body sees the board as
// `env`; an ASSERT_* failure ends the body.
//   KERNEL_TEST(Bitmap, Weight) { unsigned long map[2] = {...}; EXPECT_EQ(...); }
// KERNEL_TEST_ON(Board, Suite, Name) does the same on a board of type Board: a KernelEnv,
// or a test directory's own set-up around one that offers it as `env()`.
#define KERNEL_TEST_ON(Board, suite, name)                                         \
  static void suite##_##name##_kernel_body(krevo_test::KernelEnv& env);            \
  TEST(suite, name) {                                                              \
    Board board;                                                                   \
    krevo_test::KernelEnv& e = krevo_test::env_of(board);                          \
    e.run([&e] { suite##_##name##_kernel_body(e); });                              \
  }                                                                                \
  static void suite##_##name##_kernel_body([[maybe_unused]] krevo_test::KernelEnv& env)
#define KERNEL_TEST(suite, name) KERNEL_TEST_ON(krevo_test::KernelEnv, suite, name)

inline KernelEnv& env_of(KernelEnv& env) { return env; }
template <class Board>
KernelEnv& env_of(Board& board) {
  return board.env();
}

// Brings the page allocator and then the slab allocator (`kmem_cache_init`,
// `kmem_cache_init_late`) up on a board of ram_bytes of RAM as start-up does (every
// KernelEnv does it once on CPU 0 when it is made), with the ID-tree cache and the early
// workqueues between the two (`workqueue_init_early`: the pools and system workqueues,
// no workers); with_slab false stops after the page allocator. Kernel context only.
void bring_up_memory(std::uint32_t ram_bytes, bool with_slab = true);

// Brings up what task creation needs, as start-up does: the pid hash, the pid bitmap and
// record cache, the task caches and the thread limit. Kernel context only, after
// bring_up_memory.
void bring_up_tasks();

// Makes t a thread group of its own with the records given: one live thread, every
// action the default, nothing pending or blocked, no limits. Kernel context only.
void give_signal_records(krevo::task_struct* t, krevo::signal_struct* sig, krevo::sighand_struct* sh);

// Makes the slab allocator count as running or not (`slab_is_available`), so that the
// boot allocators' tests see early start-up on a board whose allocators are up. Kernel
// context only.
void set_slab_running(bool running);
struct EarlyBoot {
  EarlyBoot() { set_slab_running(false); }
  ~EarlyBoot() { set_slab_running(true); }
  EarlyBoot(const EarlyBoot&) = delete;
  EarlyBoot& operator=(const EarlyBoot&) = delete;
};

// Death tests run their statement in a child that starts the test program anew
// ("threadsafe"), as the board's host threads need. Under the i386 emulator a program
// cannot start an i386 program itself, so there the child is a fork ("fast"): death tests
// then build their board inside the statement. Called first in every death test.
void set_death_test_style();

}  // namespace krevo_test
