// The generated page clear and copy routines: word for word for the board's processor
// against llvm-mc assemblies of their listings, what the generator makes for other
// processor descriptions, and pages cleared and copied on both processors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include <krevo/gfp.h>
#include <krevo/mm.h>
#include <krevo/printk.h>
#include "asm/bootinfo.h"
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/page.h"
#include "mm_page_copy/page_ref.h"

using namespace krevo;

namespace {

constexpr unsigned kClearWords = KREVO_BYTES_clear_page_ref / 4, kCopyWords = KREVO_BYTES_copy_page_ref / 4;
static_assert(kClearWords == 13 && kCopyWords == 22);

KERNEL_TEST(PageRoutines, BoardProcessorWordForWord) {
  cpu_probe();
  cpu_cache_init();
  for (unsigned i = 0; i < CLEAR_PAGE_WORDS; i++)
    EXPECT_EQ(__clear_page_start[i], i < kClearWords ? page_ref::clear_page_ref[i] : 0u) << "word " << i;
  for (unsigned i = 0; i < COPY_PAGE_WORDS; i++)
    EXPECT_EQ(__copy_page_start[i], i < kCopyWords ? page_ref::copy_page_ref[i] : 0u) << "word " << i;
  // A second call changes nothing, whatever the description says by then.
  const u64 options = current_cpu_data().options;
  current_cpu_data().options |= MIPS_CPU_PREFETCH;
  build_clear_page();
  build_copy_page();
  current_cpu_data().options = options;
  EXPECT_EQ(__clear_page_start[0], page_ref::clear_page_ref[0]);
  EXPECT_EQ(__clear_page_start[kClearWords], 0u);
  EXPECT_EQ(__copy_page_start[kCopyWords], 0u);
}

// Fills a page with a pattern of its own.
void fill(u8* p, unsigned seed) {
  for (unsigned i = 0; i < PAGE_SIZE; i++) p[i] = static_cast<u8>(seed * 131 + i * 7 + (i >> 8));
}
bool all(const u8* p, unsigned n, u8 v) {
  for (unsigned i = 0; i < n; i++)
    if (p[i] != v) return false;
  return true;
}

// On each processor: a cleared page is zero, a copy equals its source, and the pages
// around them are untouched, with both processors at it at once.
TEST(PageRoutines, ClearAndCopyOnBothCpus) {
  krevo_test::KernelEnv env;
  u8* block[2] = {};
  env.run([&] {
    cpu_probe();
    cpu_cache_init();
    for (auto& b : block) b = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 2)));
  });
  ASSERT_TRUE(block[0] && block[1]);
  auto work = [&](unsigned cpu) {
    return [&, cpu] {
      u8* b = block[cpu];  // pages: guard, target, source, guard
      std::memset(b, 0xA5, PAGE_SIZE);
      std::memset(b + 3 * PAGE_SIZE, 0x5A, PAGE_SIZE);
      for (unsigned round = 0; round < 20; round++) {
        fill(b + PAGE_SIZE, round + cpu);
        clear_page(b + PAGE_SIZE);
        EXPECT_TRUE(all(b + PAGE_SIZE, PAGE_SIZE, 0)) << "cpu " << cpu;
        fill(b + 2 * PAGE_SIZE, round * 3 + cpu);
        copy_page(b + PAGE_SIZE, b + 2 * PAGE_SIZE);
        EXPECT_EQ(std::memcmp(b + PAGE_SIZE, b + 2 * PAGE_SIZE, PAGE_SIZE), 0) << "cpu " << cpu;
      }
      EXPECT_TRUE(all(b, PAGE_SIZE, 0xA5));
      EXPECT_TRUE(all(b + 3 * PAGE_SIZE, PAGE_SIZE, 0x5A));
    };
  };
  env.run_both(work(0), work(1));
}

// Native code that interpreted code entered (a gate, as exception and system-call
// handlers are) runs the routines too: the nested run returns into the gate.
u8* gate_page;
void clearing_gate(u32) {
  clear_page(gate_page);
  copy_page(gate_page + PAGE_SIZE, gate_page + 2 * PAGE_SIZE);
  hw_get_regs()->pc = hw_get_regs()->gpr[31];
}

KERNEL_TEST(PageRoutines, FromNativeCodeThatInterpretedCodeCalled) {
  cpu_probe();
  cpu_cache_init();
  gate_page = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 2)));
  ASSERT_NE(gate_page, nullptr);
  fill(gate_page, 1);
  fill(gate_page + 2 * PAGE_SIZE, 2);
  constexpr u32 kGate = 0x80100000u;
  hw_bind_gate(kGate, clearing_gate);
  EXPECT_EQ(hw_call_mips(kGate, 0, 0, 0, 0), 0u);
  EXPECT_TRUE(all(gate_page, PAGE_SIZE, 0));
  EXPECT_EQ(std::memcmp(gate_page + PAGE_SIZE, gate_page + 2 * PAGE_SIZE, PAGE_SIZE), 0);
  hw_bind_gate(kGate, nullptr);
}

// ---- other processor descriptions ----

// What a generated routine does, followed instruction by instruction: the bytes it
// stores (with the source address each value was loaded from), and its prefetches and
// cache operations in order.
struct Trace {
  struct Op {
    bool pref;  // else a cache operation
    unsigned hint;
    u32 addr;
    unsigned at;  // stores made before it
  };
  std::map<u32, u32> stored;    // byte address -> source address of the value (0: zero)
  std::map<u32, unsigned> when;  // byte address -> index of its first store
  std::vector<Op> ops;
  unsigned stores = 0;
  std::string error;
};

constexpr u32 DST = 0x10000, SRC = 0x40000;

Trace follow(const u32* code, unsigned nwords) {
  Trace t;
  u32 R[32] = {};
  R[4] = DST;
  R[5] = SRC;
  R[31] = 0xFFFFFFF0u;
  u32 pc = 0, next = 4;
  for (unsigned steps = 0; steps < 200000; steps++) {
    if (pc == 0xFFFFFFF0u) return t;
    if (pc / 4 >= nwords) {
      t.error = "ran outside the routine";
      return t;
    }
    const u32 w = code[pc / 4];
    const unsigned op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
    const s32 imm = static_cast<s16>(w & 0xFFFF);
    u32 npc = next + 4, target = next;
    auto store = [&](unsigned bytes) {
      u32 a = R[rs] + static_cast<u32>(imm);
      for (unsigned k = 0; k < bytes; k++) {
        if (t.stored.count(a + k)) t.error = "a byte stored twice";
        t.stored[a + k] = R[rt] ? R[rt] + k : 0;
        t.when[a + k] = t.stores;
      }
      t.stores++;
    };
    switch (op) {
      case 0x00:
        if ((w & 63) == 0x21) {
          R[rd] = R[rs] + R[rt];
        } else if ((w & 63) == 0x08) {
          target = R[rs];
        } else if (w != 0) {
          t.error = "unexpected instruction";
          return t;
        }
        break;
      case 0x09: R[rt] = R[rs] + static_cast<u32>(imm); break;
      case 0x0D: R[rt] = R[rs] | (w & 0xFFFF); break;
      case 0x0F: R[rt] = static_cast<u32>(imm) << 16; break;
      case 0x23: R[rt] = R[rs] + static_cast<u32>(imm); break;  // the value names its source
      case 0x2B: store(4); break;
      case 0x3F: store(8); break;
      case 0x33:
      case 0x2F: t.ops.push_back({op == 0x33, rt, R[rs] + static_cast<u32>(imm), t.stores}); break;
      case 0x05:
        if (R[rs] != R[rt]) npc = next + static_cast<u32>(imm) * 4;
        break;
      default:
        t.error = "unexpected instruction";
        return t;
    }
    R[0] = 0;
    // A jump register sets the PC after its delay slot.
    if (op == 0 && (w & 63) == 0x08) npc = target;
    pc = next;
    next = npc;
  }
  t.error = "did not return";
  return t;
}

struct Record {
  const char* name;
  u32 isa;
  u64 options;
  u8 dline, sline;
  // Expected: the store prefetch hint (0 none), the cache operation that prepares
  // destination lines when clearing and when copying (0 none), and how many 64-byte
  // lines of the source get a load prefetch.
  unsigned dst_hint, clear_cdex, copy_cdex, src_lines;
  bool same_as_board;
};

const Record records[] = {
    {"BMIPS4380", MIPS_CPU_ISA_M32R2, 0, 64, 0, 0, 0, 0, 0, true},
    {"4Kc", MIPS_CPU_ISA_M32R1, 0, 16, 0, 0, 0, 0, 0, true},
    {"create-dirty primary, 32-byte lines", MIPS_CPU_ISA_M32R1, MIPS_CPU_CACHE_CDEX_P, 32, 0, 0, 13, 13, 0, false},
    {"create-dirty primary, 64-byte lines", MIPS_CPU_ISA_M32R2, MIPS_CPU_CACHE_CDEX_P, 64, 0, 0, 13, 13, 0, false},
    {"create-dirty primary, 128-byte lines", MIPS_CPU_ISA_M32R2, MIPS_CPU_CACHE_CDEX_P, 128, 0, 0, 13, 13, 0, false},
    {"64-bit, create-dirty primary, 32-byte lines", MIPS_CPU_ISA_III, MIPS_CPU_CACHE_CDEX_P, 32, 0, 0, 0, 13, 0, false},
    {"create-dirty secondary, 128-byte lines", MIPS_CPU_ISA_III,
     MIPS_CPU_CACHE_CDEX_S | MIPS_CPU_CACHE_CDEX_P, 32, 128, 0, 15, 15, 0, false},
    {"prefetch", MIPS_CPU_ISA_M32R2, MIPS_CPU_PREFETCH, 32, 0, 30, 0, 0, 64, false},
    {"prefetch, release 6", MIPS_CPU_ISA_M32R6, MIPS_CPU_PREFETCH, 64, 0, 5, 0, 0, 4, false},
    {"64-bit, prefetch", MIPS_CPU_ISA_M64R2, MIPS_CPU_PREFETCH, 64, 0, 30, 0, 0, 64, false},
};

// Checks a trace: every destination byte stored once (zero, or the source byte at the
// same offset), prefetches inside their pages with the right hints, and every line
// prepared by a cache operation exactly once and before any store to it.
void check(const Trace& t, const Record& r, bool copy, unsigned cdex) {
  ASSERT_EQ(t.error, "");
  ASSERT_EQ(t.stored.size(), PAGE_SIZE);
  for (u32 a = DST; a < DST + PAGE_SIZE; a++) {
    auto it = t.stored.find(a);
    ASSERT_NE(it, t.stored.end()) << std::hex << a;
    ASSERT_EQ(it->second, copy ? SRC + (a - DST) : 0u) << std::hex << a;
  }
  std::map<u32, unsigned> dst_prefs, src_prefs, cdex_lines;
  for (const Trace::Op& op : t.ops) {
    if (op.pref) {
      const bool src = op.addr >= SRC;
      const u32 base = src ? SRC : DST;
      EXPECT_TRUE(op.addr >= base && op.addr < base + PAGE_SIZE) << "prefetch outside the page " << std::hex << op.addr;
      EXPECT_EQ(op.hint, src ? 4u : r.dst_hint);
      (src ? src_prefs : dst_prefs)[(op.addr - base) / 64]++;
    } else {
      EXPECT_EQ(op.hint, cdex);
      const u32 line = cdex == 15 ? r.sline : r.dline;
      EXPECT_EQ((op.addr - DST) % line, 0u);
      cdex_lines[(op.addr - DST) / line]++;
      // No byte of the line may have been stored before it is created.
      for (u32 a = op.addr; a < op.addr + line; a++) EXPECT_GE(t.when.at(a), op.at) << std::hex << a;
    }
  }
  // With prefetch, each destination line once, and the source lines the hint reaches.
  EXPECT_EQ(dst_prefs.size(), r.dst_hint ? PAGE_SIZE / 64 : 0u);
  for (auto& kv : dst_prefs) EXPECT_EQ(kv.second, 1u) << "line " << kv.first;
  EXPECT_EQ(src_prefs.size(), copy ? r.src_lines : 0u);
  if (cdex) {
    const u32 line = cdex == 15 ? r.sline : r.dline;
    EXPECT_EQ(cdex_lines.size(), PAGE_SIZE / line);
    for (auto& kv : cdex_lines) EXPECT_EQ(kv.second, 1u) << "line " << kv.first;
  } else {
    EXPECT_TRUE(cdex_lines.empty());
  }
}

// Code spaces for the routines generated here (image memory the processor can run).
u32 clear_space[CLEAR_PAGE_WORDS], copy_space[COPY_PAGE_WORDS];

TEST(PageRoutines, OtherProcessorDescriptions) {
  krevo_test::KernelEnv env;
  u8* block = nullptr;
  env.run([&] { block = static_cast<u8*>(page_address(alloc_pages(GFP_KERNEL, 2))); });
  for (const Record& r : records) {
    SCOPED_TRACE(r.name);
    env.run([&] {
      cpu_data_entry c{};
      c.isa_level = r.isa;
      c.options = r.options;
      c.dcache.linesz = r.dline;
      c.scache.linesz = r.sline;
      std::memset(clear_space, 0, sizeof clear_space);
      std::memset(copy_space, 0, sizeof copy_space);
      u32* clear_end = gen_clear_page(clear_space, clear_space + CLEAR_PAGE_WORDS, c);
      u32* copy_end = gen_copy_page(copy_space, copy_space + COPY_PAGE_WORDS, c);
      const unsigned nclear = static_cast<unsigned>(clear_end - clear_space);
      const unsigned ncopy = static_cast<unsigned>(copy_end - copy_space);
      if (r.same_as_board) {
        ASSERT_EQ(nclear, kClearWords);
        ASSERT_EQ(ncopy, kCopyWords);
        EXPECT_EQ(std::memcmp(clear_space, page_ref::clear_page_ref, sizeof page_ref::clear_page_ref), 0);
        EXPECT_EQ(std::memcmp(copy_space, page_ref::copy_page_ref, sizeof page_ref::copy_page_ref), 0);
      }
      {
        SCOPED_TRACE("clear_page");
        check(follow(clear_space, nclear), r, false, r.clear_cdex);
      }
      {
        SCOPED_TRACE("copy_page");
        check(follow(copy_space, ncopy), r, true, r.copy_cdex);
      }
      // A 32-bit routine also runs on this processor (prefetches and these cache
      // operations do nothing to memory here).
      if (r.isa & (MIPS_CPU_ISA_III | MIPS_CPU_ISA_M64R2)) return;
      auto at = [](const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); };
      hw_icache_invalidate(at(clear_space), sizeof clear_space);
      hw_icache_invalidate(at(copy_space), sizeof copy_space);
      std::memset(block, 0xA5, 4 * PAGE_SIZE);
      fill(block + PAGE_SIZE, 7);
      (void)hw_call_mips(at(clear_space), at(block + PAGE_SIZE), 0, 0, 0);
      EXPECT_TRUE(all(block + PAGE_SIZE, PAGE_SIZE, 0));
      fill(block + 2 * PAGE_SIZE, 9);
      (void)hw_call_mips(at(copy_space), at(block + PAGE_SIZE), at(block + 2 * PAGE_SIZE), 0, 0);
      EXPECT_EQ(std::memcmp(block + PAGE_SIZE, block + 2 * PAGE_SIZE, PAGE_SIZE), 0);
      EXPECT_TRUE(all(block, PAGE_SIZE, 0xA5));
      EXPECT_TRUE(all(block + 3 * PAGE_SIZE, PAGE_SIZE, 0xA5));
    });
  }
}

// With prefetch on a 32-bit processor the clear loop prefetches 128 bytes ahead, one
// line per 64-byte pass, and stops 128 bytes before the end, where a plain loop takes
// over; the copy's last 256 bytes go through the store-prefetch loop (128 bytes) and the
// plain loop (128 bytes).
KERNEL_TEST(PageRoutines, PrefetchLoopsStopShortOfThePageEnd) {
  cpu_data_entry c{};
  c.isa_level = MIPS_CPU_ISA_M32R2;
  c.options = MIPS_CPU_PREFETCH;
  c.dcache.linesz = 64;
  u32* end = gen_clear_page(clear_space, clear_space + CLEAR_PAGE_WORDS, c);
  const Trace t = follow(clear_space, static_cast<unsigned>(end - clear_space));
  ASSERT_EQ(t.error, "");
  EXPECT_EQ(clear_space[0], 0x34860F80u);  // ori a2, a0, 4096 - 128
  u32 last_pref_store = 0;
  for (const Trace::Op& op : t.ops) last_pref_store = op.at;
  // Stores after the last prefetch: those of the plain loop, 128 bytes, plus the rest
  // of the last prefetching pass.
  EXPECT_EQ(t.ops.size(), 64u);
  EXPECT_EQ(t.stores - last_pref_store, (128 + 64) / 4u);
  end = gen_copy_page(copy_space, copy_space + COPY_PAGE_WORDS, c);
  const Trace u = follow(copy_space, static_cast<unsigned>(end - copy_space));
  ASSERT_EQ(u.error, "");
  unsigned last_load_pref = 0, last_store_pref = 0;
  for (const Trace::Op& op : u.ops) (op.addr >= SRC ? last_load_pref : last_store_pref) = op.at;
  EXPECT_EQ(u.stores - last_load_pref, (256 + 64) / 4u);
  EXPECT_EQ(u.stores - last_store_pref, (128 + 64) / 4u);
}

}  // namespace

namespace {

// A routine that does not fit its code space stops the system once it is emitted.
TEST(PageRoutinesDeathTest, CodeSpaceOverflowStops) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          kernel_log_to_stderr();
          cpu_data_entry c{};
          c.isa_level = MIPS_CPU_ISA_M32R2;
          (void)gen_clear_page(clear_space, clear_space + 12, c);  // 13 words needed
        });
      },
      [](int) { return true; }, "Kernel bug detected at .*page\\.cc");
}

}  // namespace
