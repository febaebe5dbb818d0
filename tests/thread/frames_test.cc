// The stack unwinder. MIPS frames: functions clang built for the board's processor, placed
// in simulated memory, their prologues analysed as llvm-objdump shows them, and walks over
// frames built on a kernel stack (leaf, framed, return-address slot, no function, an
// exception frame from kernel and from user mode). Native frames: the frame-pointer chain
// of call traces, and the waiting channel of a thread switched out inside the scheduler's
// text; a backtrace of several processors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "../cpu/mips_elf.h"
#include "host_command.h"
#include "host_errno_off.h"
#include <krevo/cpumask.h>
#include <krevo/gfp.h>
#include <krevo/kallsyms.h>
#include <krevo/sched.h>
#include "kernel_memory.h"
#include "krevo_test.h"
#include "log_capture.h"
#include "smp_board.h"
#include "asm/hosted_stack.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/stackframe.h"
#include "asm/stacktrace.h"

using namespace krevo;

namespace {

struct Sym {
  unsigned long addr, size;
};
// The symbols of the MIPS functions placed in memory: what the kernel's symbol look-ups
// answer in this program.
std::map<std::string, Sym>& mips_syms() {
  static std::map<std::string, Sym> m;
  return m;
}

using krevo_test::host_tool_output;

std::string frames_elf() { return std::string(KREVO_THREAD_PROGS) + "/k_frames.elf"; }

// What llvm-objdump shows of each function's prologue: the frame size of its first
// addiu $sp, $sp, -n, and the offset of its first sw $ra, k($sp) (-1 for none).
struct Prologue {
  int frame = 0, ra = -1;
};
std::map<std::string, Prologue> objdump_prologues() {
  std::map<std::string, Prologue> out;
  std::istringstream text(host_tool_output(std::string(KREVO_LLVM_OBJDUMP) + " -d --no-show-raw-insn " + frames_elf()));
  std::string line, fn;
  bool done = false;
  while (std::getline(text, line)) {
    size_t lt = line.find(" <");
    if (lt != std::string::npos && line.size() > 2 && line.compare(line.size() - 2, 2, ">:") == 0) {
      fn = line.substr(lt + 2, line.size() - lt - 4);
      out[fn] = {};
      done = false;
      continue;
    }
    // An instruction line: "addr:", a tab, the mnemonic, a tab, the operands.
    size_t t1 = line.find('\t');
    if (fn.empty() || done || t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    std::string op = line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    std::string args = t2 == std::string::npos ? "" : line.substr(t2 + 1);
    Prologue& p = out[fn];
    if (op == "j" || op == "jal" || op == "jr" || op == "jalr") {
      done = true;
    } else if (!p.frame && op == "addiu" && args.rfind("$sp, $sp, -", 0) == 0) {
      p.frame = std::stoi(args.substr(11));
    } else if (p.frame && p.ra < 0 && op == "sw" && args.rfind("$ra, ", 0) == 0 &&
               args.find("($sp)") != std::string::npos) {
      p.ra = std::stoi(args.substr(5));
    }
  }
  return out;
}

// Loads the functions into RAM at their KSEG0 addresses and records their symbols.
void load_frames(krevo_test::KernelEnv& env) {
  cputest::ElfImage img = cputest::read_elf(frames_elf());
  ASSERT_TRUE(img.ok) << frames_elf();
  for (auto& s : img.segs) std::memcpy(env.board().ram_ptr(s.vaddr - 0x80000000u), s.bytes.data(), s.bytes.size());
  std::istringstream nm(host_tool_output(std::string(KREVO_LLVM_NM) + " -S --defined-only " + frames_elf()));
  std::string addr, size, type, name;
  mips_syms().clear();
  while (nm >> addr >> size >> type >> name)
    mips_syms()[name] = {std::stoul(addr, nullptr, 16), std::stoul(size, nullptr, 16)};
  ASSERT_TRUE(mips_syms().count("framed") && mips_syms().count("leaf"));
}

unsigned long sym(const char* name) { return mips_syms()[name].addr; }

}  // namespace

// The kernel's symbol look-ups (the image has no table of its own yet) answer from the
// MIPS functions' symbols.
namespace krevo {
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long* size, unsigned long* offset) {
  for (auto& [name, s] : mips_syms())
    if (addr >= s.addr && addr < s.addr + s.size) {
      *size = s.size;
      *offset = addr - s.addr;
      return true;
    }
  return false;
}
unsigned long kallsyms_lookup_name(const char* name) {
  auto it = mips_syms().find(name);
  return it == mips_syms().end() ? 0 : it->second.addr;
}
}  // namespace krevo

namespace {

TEST(MipsFrames, ProloguesAsObjdumpShowsThem) {
  auto prologues = objdump_prologues();
  ASSERT_EQ(prologues.size(), 4u);
  EXPECT_EQ(prologues["leaf"].frame, 0) << "the leaf builds no frame";
  EXPECT_GT(prologues["big_frame"].frame, 160);
  krevo_test::KernelEnv env;
  env.run([&] {
    load_frames(env);
    for (auto& [name, p] : prologues) {
      SCOPED_TRACE(name);
      mips_frame_info info{reinterpret_cast<void*>(sym(name.c_str())), mips_syms()[name].size, 0, -1};
      int ret = get_frame_info(&info);
      if (p.ra < 0) {
        EXPECT_EQ(ret, 1) << "a leaf";
        EXPECT_EQ(info.pc_offset, -1);
      } else {
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(info.pc_offset, p.ra / 4);
      }
      EXPECT_EQ(info.frame_size, p.frame);
    }
    mips_frame_info none{nullptr, 0, 0, -1};
    EXPECT_EQ(get_frame_info(&none), -1);
    // Analysed only up to the return-address store: no slot yet.
    mips_frame_info early{reinterpret_cast<void*>(sym("framed")), 4, 0, -1};
    EXPECT_EQ(get_frame_info(&early), 1);
    EXPECT_EQ(early.frame_size, 32);
  });
}

__attribute__((noinline)) void native_marker() { asm volatile(""); }

KERNEL_TEST(MipsFrames, WalksBuiltFrames) {
  load_frames(env);
  constexpr unsigned kOrder = THREAD_SHIFT - PAGE_SHIFT;
  unsigned long page = __get_free_pages(GFP_KERNEL, kOrder);
  ASSERT_NE(page, 0ul);
  const unsigned long text = reinterpret_cast<uintptr_t>(&native_marker) + 4;  // kernel text
  auto word = [&](unsigned long a) -> u32& { return *reinterpret_cast<u32*>(a); };
  mips_frame_info fi{reinterpret_cast<void*>(sym("framed")), mips_syms()["framed"].size, 0, -1};
  ASSERT_EQ(get_frame_info(&fi), 0);

  // Framed, past its prologue: the caller's address from the slot, sp past the frame.
  unsigned long sp = page + 0x1000, ra = 0x1111;
  word(sp + 4 * fi.pc_offset) = static_cast<u32>(text);
  EXPECT_EQ(unwind_stack_by_address(page, &sp, sym("framed") + 0x18, &ra), text);
  EXPECT_EQ(sp, page + 0x1000 + fi.frame_size);
  EXPECT_EQ(ra, 0u);
  // The slot holds no kernel text: the walk ends.
  sp = page + 0x1000;
  word(sp + 4 * fi.pc_offset) = 0x80100010u;
  EXPECT_EQ(unwind_stack_by_address(page, &sp, sym("framed") + 0x18, &ra), 0u);
  // Inside the prologue, before ra is stored: ra is the caller's.
  sp = page + 0x1000;
  ra = text;
  EXPECT_EQ(unwind_stack_by_address(page, &sp, sym("framed") + 4, &ra), text);
  EXPECT_EQ(sp, page + 0x1000 + fi.frame_size);
  // A leaf: ra, unless it is the pc itself.
  sp = page + 0x1000;
  ra = text;
  EXPECT_EQ(unwind_stack_by_address(page, &sp, sym("leaf") + 4, &ra), text);
  EXPECT_EQ(sp, page + 0x1000);
  ra = sym("leaf") + 4;
  EXPECT_EQ(unwind_stack_by_address(page, &sp, sym("leaf") + 4, &ra), 0u);
  // At a function's first instruction: ra, which becomes 0.
  ra = text;
  EXPECT_EQ(unwind_stack_by_address(page, &sp, sym("framed"), &ra), text);
  EXPECT_EQ(ra, 0u);
  // No function covers the pc; a frame outside the stack page.
  ra = text;
  EXPECT_EQ(unwind_stack_by_address(page, &sp, 0x80180000u, &ra), 0u);
  sp = page + THREAD_SIZE - 40;
  EXPECT_EQ(unwind_stack_by_address(page, &sp, sym("framed") + 0x18, &ra), 0u);

  // An exception frame: from kernel mode the walk goes on at its EPC, from user mode it
  // ends.
  pt_regs* regs = reinterpret_cast<pt_regs*>(page + 0x2000);
  *regs = pt_regs{};
  regs->cp0_epc = static_cast<u32>(text);
  regs->regs[29] = static_cast<u32>(page + 0x3000);
  regs->regs[31] = 0x4444;
  sp = page + 0x2000;
  EXPECT_EQ(unwind_stack_by_address(page, &sp, reinterpret_cast<uintptr_t>(&ret_from_exception), &ra), text);
  EXPECT_EQ(sp, page + 0x3000);
  EXPECT_EQ(ra, 0x4444u);
  regs->cp0_status = ST0_UM;
  sp = page + 0x2000;
  EXPECT_EQ(unwind_stack_by_address(page, &sp, reinterpret_cast<uintptr_t>(&ret_from_irq), &ra), 0u);
  free_pages(page, kOrder);
}

// --- Native frames --------------------------------------------------------------------

unsigned long g_trace[4];

#define FRAMED __attribute__((noinline, optimize("no-omit-frame-pointer")))
FRAMED void level3() {
  unsigned long sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), ra = 0;
  unsigned long pc = reinterpret_cast<uintptr_t>(&level3);
  for (unsigned long& t : g_trace) t = pc = pc ? unwind_stack(current, &sp, pc, &ra) : 0;
  asm volatile("" ::: "memory");
}
FRAMED void level2() {
  level3();
  asm volatile("" ::: "memory");
}
FRAMED void level1() {
  level2();
  asm volatile("" ::: "memory");
}

bool inside(unsigned long pc, void (*fn)()) {
  unsigned long start = reinterpret_cast<uintptr_t>(fn);
  return pc > start && pc < start + 256;
}

KERNEL_TEST(NativeFrames, CallTraceFollowsTheFramePointers) {
  level1();
  EXPECT_TRUE(inside(g_trace[0], level2)) << std::hex << g_trace[0];
  EXPECT_TRUE(inside(g_trace[1], level1)) << std::hex << g_trace[1];
  EXPECT_NE(g_trace[2], 0u) << "and on into the caller";
}

// A kernel thread that switches back from inside the scheduler's text.
struct Sleeper {
  task_struct* self;
  task_struct* back;
  thread_info* back_ti;
};
Sleeper* g_sleeper;

__sched FRAMED void sleep_in_scheduler() {
  resume(g_sleeper->self, g_sleeper->back, g_sleeper->back_ti);
  asm volatile("" ::: "memory");
}
FRAMED int sleeper_body(void*) {
  sleep_in_scheduler();
  asm volatile("" ::: "memory");
  return 0;
}

KERNEL_TEST(NativeFrames, WaitingChannelOfASleepingThread) {
  constexpr unsigned kOrder = THREAD_SHIFT - PAGE_SHIFT;
  unsigned long stack = __get_free_pages(GFP_KERNEL, kOrder);
  auto* ti = reinterpret_cast<thread_info*>(stack);
  auto* t = static_cast<task_struct*>(krevo_test::arena_alloc(sizeof(task_struct)));
  new (t) task_struct{};
  *ti = *current_thread_info();
  ti->task = t;
  t->stack = ti;
  t->flags = PF_KTHREAD;
  ASSERT_EQ(copy_thread(0, reinterpret_cast<uintptr_t>(&sleeper_body), 0, t, 0), 0);
  EXPECT_EQ(thread_saved_pc(t), 0u) << "never switched out yet";
  Sleeper s{t, current, current_thread_info()};
  g_sleeper = &s;
  resume(current, t, ti);

  t->state = TASK_INTERRUPTIBLE;
  unsigned long saved = thread_saved_pc(t);
  EXPECT_TRUE(inside(saved, reinterpret_cast<void (*)()>(&sleep_in_scheduler))) << std::hex << saved;
  EXPECT_TRUE(in_sched_functions(saved));
  unsigned long wchan = get_wchan(t);
  EXPECT_TRUE(inside(wchan, reinterpret_cast<void (*)()>(&sleeper_body))) << std::hex << wchan;
  EXPECT_FALSE(in_sched_functions(wchan));
  t->state = TASK_RUNNING;
  EXPECT_EQ(get_wchan(t), 0u) << "a running task";
  EXPECT_EQ(get_wchan(current), 0u);
  EXPECT_EQ(get_wchan(nullptr), 0u);
  hosted_stack_release(ti, THREAD_SIZE);
  free_pages(stack, kOrder);
  t->~task_struct();
  krevo_test::arena_free(t);
}

// A backtrace of several processors: each one in the mask dumps its stack, the caller
// first unless it excludes itself.
TEST(NativeFrames, BacktraceOfTheProcessorsInTheMask) {
  krevo_test::SmpBoard b;
  size_t traces[2] = {0, 0};
  krevo_test::run_both_serving(
      b.env(),
      [&] {
        cpumask both{};
        cpumask_set_cpu(0, &both);
        cpumask_set_cpu(1, &both);
        for (int exclude = 0; exclude < 2; exclude++) {
          LogCapture log;
          arch_trigger_cpumask_backtrace(&both, exclude);
          size_t n = 0;
          for (size_t at = log.text().find("Call Trace:"); at != std::string::npos;
               at = log.text().find("Call Trace:", at + 1))
            n++;
          traces[exclude] = n;
        }
      },
      [] {});
  EXPECT_EQ(traces[0], 2u);
  EXPECT_EQ(traces[1], 1u);
}

KERNEL_TEST(NativeFrames, StartUpAnalysesNoNativePrologue) {
  mips_syms().clear();
  LogCapture log;
  EXPECT_EQ(frame_info_init(), 0);
  EXPECT_EQ(log.text().find("Can't analyze"), std::string::npos);
  EXPECT_EQ(schedule_mfi.pc_offset, -1);
}

}  // namespace
