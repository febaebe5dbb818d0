// Hardware watch points: the processor's matching of loads and stores against its one
// WatchLo/WatchHi pair, and the kernel's loading, reading back and clearing of a task's
// watch points around the watch exception.
#include <gtest/gtest.h>

#include <vector>

#include "krevo_test.h"
#include "sim/cpu.h"
#include "host_errno_off.h"

#include "../support/queued_signals.h"
#include <krevo/sched.h>
#include <krevo/signal.h>
#include "asm/cpu-info.h"
#include "asm/mipsregs.h"
#include "asm/watch.h"

using namespace krevo;

namespace {

// Code at physical 0x00100000: load a0 into v0 / store a1 at a0, then return.
constexpr u32 CODE = 0x80100000, LOAD_AT = CODE, STORE_AT = CODE + 16;
constexpr u32 DATA = 0x80200000;
constexpr u32 LW_V0_A0 = 0x8C820000, SW_A1_A0 = 0xAC850000, JR_RA = 0x03E00008;

struct Hit {
  u32 code, epc, watchhi, cause;
};
std::vector<Hit> hits;
bool use_do_watch;

// The general exception vector: record the exception, then let the access go through
// (the watch is switched off, as a debugger would after a hit) and retry it.
void watch_gate(u32) {
  Hit h{(read_c0_cause() >> 2) & 0x1F, read_c0_epc(), read_c0(CP0_WATCHHI, 0), read_c0_cause()};
  hits.push_back(h);
  if (use_do_watch) do_watch(nullptr);
  write_c0(CP0_WATCHLO, 0, 0);
}

void load_code(krevo_test::KernelEnv& env) {
  u32* p = static_cast<u32*>(env.board().ram_ptr(CODE - 0x80000000));
  const u32 words[] = {LW_V0_A0, JR_RA, 0, 0, SW_A1_A0, JR_RA, 0, 0};
  for (unsigned i = 0; i < 8; i++) p[i] = words[i];
  hw_icache_invalidate(CODE, sizeof(words));
  hits.clear();
  use_do_watch = false;
  hw_bind_gate((read_c0_ebase() & 0xFFFFF000u) + 0x180, watch_gate);
}

u32 load(u32 va) { return hw_call_mips(LOAD_AT, va, 0, 0, 0); }
void store(u32 va, u32 v) { (void)hw_call_mips(STORE_AT, va, v, 0, 0); }

KERNEL_TEST(WatchMatch, LoadsAndStoresUnderTheMaskAsidAndEnables) {
  load_code(env);
  *reinterpret_cast<volatile u32*>(DATA + 0x10) = 0x1234;
  write_c0_entryhi(5);  // ASID 5
  struct Case {
    u32 lo, hi;  // WatchLo (address | I R W), WatchHi (G, ASID, mask)
    bool is_store;
    u32 va;
    bool hit;
    u32 status;  // WatchHi's status bit after a hit
  } cases[] = {
      {(DATA + 0x10) | 2, MIPS_WATCHHI_G, false, DATA + 0x10, true, 2},           // load watched
      {(DATA + 0x10) | 2, MIPS_WATCHHI_G, false, DATA + 0x14, true, 2},           // same doubleword
      {(DATA + 0x10) | 2, MIPS_WATCHHI_G, false, DATA + 0x18, false, 0},          // next doubleword
      {(DATA + 0x10) | 2, MIPS_WATCHHI_G, true, DATA + 0x10, false, 0},           // store, R only
      {(DATA + 0x10) | 1, MIPS_WATCHHI_G, true, DATA + 0x10, true, 1},            // store watched
      {(DATA + 0x10) | 1, MIPS_WATCHHI_G, false, DATA + 0x10, false, 0},          // load, W only
      {(DATA + 0x10) | 3, MIPS_WATCHHI_G | 0xF8, false, DATA + 0xC0, true, 2},    // masked bits
      {(DATA + 0x10) | 3, MIPS_WATCHHI_G | 0xF8, false, DATA + 0x110, false, 0},  // outside
      {(DATA + 0x10) | 2, 5u << 16, false, DATA + 0x10, true, 2},                 // this ASID
      {(DATA + 0x10) | 2, 6u << 16, false, DATA + 0x10, false, 0},        // another ASID, no G
      {(DATA + 0x10) | 4, MIPS_WATCHHI_G, false, DATA + 0x10, false, 0},  // fetch only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.lo << " " << c.hi << " " << c.va);
    hits.clear();
    write_c0(CP0_WATCHHI, 0, c.hi | 7);  // status bits cleared by writing ones
    write_c0(CP0_WATCHLO, 0, c.lo);
    if (c.is_store) {
      store(c.va, 0x55);
      EXPECT_EQ(*reinterpret_cast<volatile u32*>(c.va), 0x55u);  // done after the retry
    } else {
      EXPECT_EQ(load(c.va), *reinterpret_cast<volatile u32*>(c.va));
    }
    ASSERT_EQ(hits.size(), c.hit ? 1u : 0u);
    if (c.hit) {
      EXPECT_EQ(hits[0].code, 23u);
      EXPECT_EQ(hits[0].epc, c.is_store ? STORE_AT : LOAD_AT);
      EXPECT_EQ(hits[0].watchhi & 7, c.status);
    }
    // A second access after the hit takes the fast path: it must still be seen.
    hits.clear();
    write_c0(CP0_WATCHLO, 0, c.lo);
    if (c.is_store)
      store(c.va, 0x66);
    else
      (void)load(c.va);
    EXPECT_EQ(hits.size(), c.hit ? 1u : 0u);
  }
  write_c0(CP0_WATCHLO, 0, 0);
}

// Fetches: the watched instruction does not run before the exception; one in a delay
// slot reports its branch with BD. Another ASID without G does not match.
KERNEL_TEST(WatchMatch, InstructionFetches) {
  load_code(env);
  *reinterpret_cast<volatile u32*>(DATA) = 77;
  write_c0_entryhi(3);
  struct Case {
    u32 lo, hi;
    bool hit;
    u32 epc;
    bool bd;
  } cases[] = {
      {LOAD_AT | 4, MIPS_WATCHHI_G, true, LOAD_AT, false},
      {(LOAD_AT + 8) | 4, MIPS_WATCHHI_G, true, LOAD_AT + 4, true},  // the delay slot
      {LOAD_AT | 3, MIPS_WATCHHI_G, false, 0, false},                // loads and stores only
      {LOAD_AT | 4, 3u << 16, true, LOAD_AT, false},
      {LOAD_AT | 4, 4u << 16, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.lo << " " << c.hi);
    for (int again = 0; again < 2; again++) {
      hits.clear();
      write_c0(CP0_WATCHHI, 0, c.hi | 7);
      write_c0(CP0_WATCHLO, 0, c.lo);
      EXPECT_EQ(load(DATA), 77u);
      ASSERT_EQ(hits.size(), c.hit ? 1u : 0u);
      if (!c.hit) continue;
      EXPECT_EQ(hits[0].code, 23u);
      EXPECT_EQ(hits[0].epc, c.epc);
      EXPECT_EQ((hits[0].cause >> 31) != 0, c.bd);
      EXPECT_EQ(hits[0].watchhi & 7, 4u);
    }
  }
  write_c0(CP0_WATCHLO, 0, 0);
}

// At exception level a match sets Cause.WP instead of raising the exception.
KERNEL_TEST(WatchMatch, DeferredAtExceptionLevel) {
  current_cpu_data().options |= MIPS_CPU_WATCH;
  mips_probe_watch_registers(&current_cpu_data());
  load_code(env);
  write_c0(CP0_WATCHHI, 0, MIPS_WATCHHI_G | 7);
  write_c0(CP0_WATCHLO, 0, DATA | 2);
  write_c0_status(read_c0_status() | ST0_EXL);
  (void)load(DATA);
  write_c0_status(read_c0_status() & ~ST0_EXL);
  EXPECT_TRUE(hits.empty());
  EXPECT_TRUE(read_c0_cause() & CAUSEF_WP);
  EXPECT_EQ(read_c0(CP0_WATCHHI, 0) & 7, 2u);
  // do_watch clears WP and, for a task without loaded watch points, the registers.
  do_watch(nullptr);
  EXPECT_FALSE(read_c0_cause() & CAUSEF_WP);
  EXPECT_EQ(read_c0(CP0_WATCHLO, 0), 0u);
  EXPECT_TRUE(read_c0_status() & ST0_IE);
}

KERNEL_TEST(WatchKernel, InstallReadBackAndTheWatchException) {
  cpu_data_entry& c = current_cpu_data();
  c.options |= MIPS_CPU_WATCH;
  mips_probe_watch_registers(&c);
  ASSERT_EQ(c.watch_reg_use_cnt, 1u);
  ASSERT_EQ(c.watch_reg_masks[0], 0xFFFu);
  load_code(env);

  // The task's watch point: stores to DATA + 0x40's doubleword.
  mips3264_watch_reg_state& w = current->thread.watch;
  w.watchlo[0] = (DATA + 0x40) | 1;
  w.watchhi[0] = 0;
  write_c0(CP0_WATCHHI, 0, 7);  // stale status bits: installing clears them
  mips_install_watch_registers(current);
  EXPECT_EQ(read_c0(CP0_WATCHLO, 0), (DATA + 0x40) | 1);
  EXPECT_EQ(read_c0(CP0_WATCHHI, 0), MIPS_WATCHHI_G);

  // A task without loaded watch points: the exception clears the registers, and the
  // task hears nothing of it.
  use_do_watch = true;
  unsigned sent = krevo_test::queued_count(current);
  store(DATA + 0x44, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(read_c0(CP0_WATCHLO, 0), 0u);
  EXPECT_EQ(w.watchhi[0], 0u);
  EXPECT_EQ(krevo_test::queued_count(current), sent);

  // With its watch points loaded, the matched kind is read back into the task.
  current_thread_info()->flags |= 1u << TIF_LOAD_WATCH;
  mips_install_watch_registers(current);
  hits.clear();
  store(DATA + 0x40, 2);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(w.watchhi[0], 1u);  // W matched
  // ... and the task gets SIGTRAP for a hardware watch point.
  EXPECT_EQ(krevo_test::queued_count(current), sent + 1);
  EXPECT_TRUE(sigismember_pending(current, SIGTRAP));
  EXPECT_EQ(krevo_test::last_queued(current).si_signo, SIGTRAP);
  EXPECT_EQ(krevo_test::last_queued(current).si_code, krevo::TRAP_HWBKPT);
  current_thread_info()->flags &= ~(1u << TIF_LOAD_WATCH);

  // With one pair whose status bits read 0, the enables of WatchLo stand in for them.
  write_c0(CP0_WATCHHI, 0, 0x18 | 7);
  w.watchlo[0] = DATA | 6;
  mips_read_watch_registers();
  EXPECT_EQ(w.watchhi[0], 0x18u | 6u);

  mips_install_watch_registers(current);
  mips_clear_watch_registers();
  EXPECT_EQ(read_c0(CP0_WATCHLO, 0), 0u);
}

}  // namespace
