// User programs on the board through the kernel's exception entry with the FP emulator:
// coprocessor-unusable traps go to the kernel's handler, the break of a delay-slot frame
// to the kernel's break handler, the delay-slot frame page is mapped at 0x7FFFF000, and
// the task has an address space for its frames. A task sent a signal resumes at the
// program's u_signalled, whose break ends the run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fpu_emu_support.h"
#include "user_task.h"
#include "asm/stackframe.h"
#include "../support/queued_signals.h"

namespace fpuemu_test {

class FpProgram {
 public:
  static constexpr u32 kFramePhys = krevo_test::UserTask::kUserPhys + krevo_test::UserTask::kUserSize;

  explicit FpProgram(krevo_test::KernelEnv& env) : env_(env), task_(env) {}

  // In kernel context: the vectors and handlers, the frame page, an address space.
  void install() {
    krevo::cpu_probe();
    task_.install();
    self() = this;
    stop_ = krevo::exception_handlers[9];
    bind(11, cpu_gate);
    bind(9, bp_gate);
    // The frame page: the odd page of a wired pair at 0x7FFFE000.
    krevo::write_c0_pagemask(0);
    krevo::write_c0_entryhi(0x7FFFE000u);
    krevo::write_c0_entrylo0(0x1);
    krevo::write_c0_entrylo1(((kFramePhys >> 12) << 6) | (3u << 3) | 7u);
    krevo::write_c0_index(1);
    krevo::tlb_write_indexed();
    krevo::write_c0_wired(2);
    std::memset(env_.board().ram_ptr(kFramePhys), 0, 4096);
    krevo::task_struct* t = task_.ti()->task;
    saved_mm_ = t->mm;
    t->mm = new_mm();
    t->thread.bd_emu_frame = krevo::BD_EMUFRAME_NONE;
    krevo::flush_signals(t);
    t->flags &= ~krevo::PF_USED_MATH;  // a fresh FP context at the first FP instruction
  }
  void uninstall() {
    krevo::task_struct* t = task_.ti()->task;
    free_mm(t->mm);
    t->mm = saved_mm_;
  }

  cputest::ElfImage load(const std::string& name) {
    img_ = task_.load(std::string(KREVO_FPU_EMU_PROGS) + "/" + name);
    landing_ = img_.sym("u_signalled");
    return img_;
  }
  u32 sym(const char* name) { return img_.sym(name); }

  // Runs from entry with the registers of `init` (the frame's; sp set when 0).
  krevo_test::UserExit run(u32 entry, krevo::pt_regs init = {}) {
    if (!init.regs[29]) init.regs[29] = 0x01F00000u;
    traps_ = 0;
    signal_epc_ = 0;
    return task_.run(entry, init);
  }
  // The registers a run ended with, as a frame to go on from.
  static krevo::pt_regs regs_of(const krevo_test::UserExit& e) {
    krevo::pt_regs r{};
    for (unsigned i = 0; i < 32; i++) r.regs[i] = e.regs.gpr[i];
    r.hi = e.regs.hi;
    r.lo = e.regs.lo;
    return r;
  }

  krevo::task_struct* task() { return task_.ti()->task; }
  void* user_ptr(u32 va) { return task_.user_ptr(va); }
  u32 frame_word(unsigned idx, unsigned word) {
    u32 w;
    std::memcpy(&w, static_cast<char*>(env_.board().ram_ptr(kFramePhys)) + idx * 8 + word * 4, 4);
    return w;
  }
  // Coprocessor-unusable traps of the last run.
  unsigned traps() const { return traps_; }
  // Where the trap was that last sent the task a signal.
  u32 signal_epc() const { return signal_epc_; }
  // Whether a frame's break ends the run (as a signal arriving there would see it) instead
  // of going to the kernel.
  void stop_at_frame_break(bool on) { stop_at_frame_break_ = on; }

  // Binds a handler of the exception code for the runs (in place of the stubs').
  static void bind(unsigned code, void (*gate)(u32)) {
    u32 a = krevo_test::UserTask::addr(reinterpret_cast<const void*>(gate));
    hw_bind_gate(a, gate);
    krevo::exception_handlers[code] = a;
  }
  // Ends the run from a handler.
  void stop() { reinterpret_cast<void (*)(u32)>(static_cast<std::uintptr_t>(stop_))(0); }

 private:
  static FpProgram*& self() {
    static FpProgram* p;
    return p;
  }
  // After the kernel's handler: a new signal sends the task to the landing break.
  void land_if_signalled(unsigned before, u32 epc) {
    if (krevo_test::queued_count(task()) == before) return;
    signal_epc_ = epc;
    if (landing_)
      hw_get_regs()->pc = landing_;
    else
      stop();  // a program without a landing break ends at its first signal
  }
  static void cpu_gate(u32) {
    FpProgram* p = self();
    p->traps_++;
    unsigned before = krevo_test::queued_count(p->task());
    u32 epc = krevo::read_c0_epc();
    krevo::handle_cpu();
    p->land_if_signalled(before, epc);
  }
  static void bp_gate(u32) {
    FpProgram* p = self();
    u32 epc = krevo::read_c0_epc(), phys = 0, word = 0;
    if (hw_translate(epc, false, &phys)) std::memcpy(&word, p->env_.board().ram_ptr(phys), 4);
    if (word != krevo::BREAK_MATH || (p->stop_at_frame_break_ && epc >= krevo::EMUFRAME_PAGE)) {
      p->stop();
      return;
    }
    unsigned before = krevo_test::queued_count(p->task());
    krevo::handle_bp();
    p->land_if_signalled(before, epc);
  }

  krevo_test::KernelEnv& env_;
  krevo_test::UserTask task_;
  cputest::ElfImage img_;
  unsigned long stop_ = 0;
  u32 landing_ = 0;
  unsigned traps_ = 0;
  u32 signal_epc_ = 0;
  bool stop_at_frame_break_ = false;
  krevo::mm_struct* saved_mm_ = nullptr;
};

}  // namespace fpuemu_test
