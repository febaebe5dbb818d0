// A user task that takes signals: the user-program set-up of user_task.h with a task
// record of its own (its kernel stack, an address space with the vDSO code mapped, its
// signal actions), and a system-call entry that lets a test stand in for a call.
// Include after the host's headers and host_errno_off.h.
#pragma once
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "user_task.h"
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/wait.h>
#include "asm/syscall.h"
#include "asm/ucontext.h"

extern "C" const char vdso_image_start[], vdso_image_end[];

namespace krevo_test {

class SigTask {
 public:
  static constexpr std::uint32_t kVdso = 0x01800000u;   // where the vDSO code is mapped
  static constexpr std::uint32_t kStack = 0x01F00000u;  // the user stack's top
  static constexpr unsigned kBreak = 9;

  // A system call a test answers itself (number, frame): the handler's result, encoded as
  // any call's. Other numbers go to the kernel's entry.
  using TestCall = long (*)(std::uint32_t nr, krevo::pt_regs* regs);

  explicit SigTask(KernelEnv& env) : user_(env) {}

  // In kernel context: the task, its program and the vDSO.
  void install(const std::string& prog) {
    user_.install();
    img_ = user_.load(prog);
    auto size = static_cast<std::uint32_t>(vdso_image_end - vdso_image_start);
    std::memcpy(user_.user_ptr(kVdso), vdso_image_start, size);
    hw_icache_invalidate(kVdso, size);
    task_ = new (krevo::kzalloc(sizeof(krevo::task_struct), krevo::GFP_KERNEL)) krevo::task_struct{};
    mm_ = new (krevo::kzalloc(sizeof(krevo::mm_struct), krevo::GFP_KERNEL)) krevo::mm_struct{};
    sighand_ = static_cast<krevo::sighand_struct*>(krevo::kzalloc(sizeof(krevo::sighand_struct), krevo::GFP_KERNEL));
    signal_ = static_cast<krevo::signal_struct*>(krevo::kzalloc(sizeof(krevo::signal_struct), krevo::GFP_KERNEL));
    give_signal_records(task_, signal_, sighand_);
    mm_->context.vdso = reinterpret_cast<void*>(static_cast<std::uintptr_t>(kVdso));
    task_->stack = user_.ti();
    task_->mm = mm_;
    task_->pid = 2;
    std::strcpy(task_->comm, "sigtest");
    user_.ti()->task = task_;
    krevo::exception_handlers[8] = UserTask::addr(reinterpret_cast<const void*>(&sys_entry));
    hw_bind_gate(krevo::exception_handlers[8], sys_entry);
  }
  void set_test_call(TestCall fn) { test_call() = fn; }

  // The action of sig: a handler symbol of the program and its flags.
  void set_action(int sig, const char* handler, std::uint32_t flags, std::uint32_t mask0 = 0) {
    krevo::k_sigaction& ka = sighand_->action[sig - 1];
    ka.sa_handler = img_.sym(handler);
    ka.sa_flags = flags;
    ka.sa_mask = krevo::sigset_t{};
    ka.sa_mask.sig[0] = mask0;
  }

  // Runs `entry` with the registers as given (sp kStack unless set) until the break.
  UserExit run(const char* entry, krevo::pt_regs r) {
    if (!r.regs[29]) r.regs[29] = kStack;
    return user_.run(img_.sym(entry), r);
  }

  krevo::task_struct* task() { return task_; }
  krevo::thread_info* ti() { return user_.ti(); }
  krevo::pt_regs* frame() { return user_.frame(); }
  std::uint32_t sym(const char* name) const { return img_.sym(name); }
  std::uint32_t& word(std::uint32_t va) { return user_.user_word(va); }
  void* user_ptr(std::uint32_t va) { return user_.user_ptr(va); }

 private:
  static TestCall& test_call() {
    static TestCall fn;
    return fn;
  }
  // The system-call exception: a test's own call is entered as the kernel enters every
  // call (the frame, EPC past the syscall, a3 kept for a restart) and leaves through the
  // same exit; the rest go to the kernel's entry.
  static void sys_entry(std::uint32_t) {
    std::uint32_t nr = hw_get_regs()->gpr[2];
    if (!test_call() || (nr != 4003 && nr != krevo::NR_restart_syscall)) return krevo::handle_sys();
    krevo::pt_regs frame{};
    krevo::pt_regs* regs = krevo::save_some(&frame);
    krevo::stub_irq_enable();
    regs->cp0_epc += 4;
    regs->regs[26] = regs->regs[7];
    long r = test_call()(nr, regs);
    krevo::syscall_set_return_value(regs, r);
    krevo::syscall_exit_partial(regs);
  }

  UserTask user_;
  cputest::ElfImage img_;
  krevo::task_struct* task_ = nullptr;
  krevo::mm_struct* mm_ = nullptr;
  krevo::signal_struct* signal_ = nullptr;
  krevo::sighand_struct* sighand_ = nullptr;
};

}  // namespace krevo_test
