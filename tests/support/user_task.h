// Running user programs through the kernel's exception entry: the general vector and the
// entry stubs installed at the exception base, user addresses 0-32 MB mapped onto RAM, a
// task whose kernel stack holds the user frame at its top, and a handler for every other
// exception (the program's closing break among them) that ends the run. Include after
// the host's headers and host_errno_off.h.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../cpu/mips_elf.h"
#include <krevo/irq.h>
#include "asm/bootinfo.h"
#include "asm/extable.h"
#include "asm/hosted_stack.h"
#include "asm/irq.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/stackframe.h"
#include "asm/traps.h"
#include "asm/uaccess.h"
#undef __init
#undef __initdata
#undef __exit
#include "krevo_test.h"
#include <krevo/gfp.h>
#include <krevo/sched.h>

namespace krevo_test {

// How a run ended: at an exception the entry stubs do not take (normally the break).
struct UserExit {
  bool ended = false;
  std::uint32_t code = 0, epc = 0, badvaddr = 0;
  hw_regs regs{};
};

class UserTask {
 public:
  static constexpr std::uint32_t kUserPhys = 0x0C000000u;  // users' 0-32 MB live here
  static constexpr std::uint32_t kUserSize = 0x02000000u;

  static sim::Settings board() {
    sim::Settings s = KernelEnv::small_board();
    s.env["DRAM0_SIZE"] = "256";
    s.clock = sim::Clock::Mode::Virtual;
    return s;
  }

  explicit UserTask(KernelEnv& env) : env_(env) {}

  // In kernel context: the vectors, the user mapping and the task's stack.
  void install() {
    install_shared();
    prepare_task();
  }
  // What both processors share: the vectors, the handlers and the user mapping.
  void install_shared() {
    std::memcpy(env_.board().ram_ptr(0x180), krevo::except_vec3_generic, vec3_bytes());
    hw_icache_invalidate(0x80000180u, vec3_bytes());
    hw_bind_gate(0x80000000u, refill_gate);
    std::uint32_t stop = addr(reinterpret_cast<const void*>(&stop_gate));
    hw_bind_gate(stop, stop_gate);
    for (unsigned long& h : krevo::exception_handlers) h = stop;
    install_stub(0, krevo::handle_int);
    install_stub(8, krevo::handle_sys);
    install_stub(10, krevo::handle_ri_rdhwr);
    // The interrupt core with the two software lines served as the IPI code serves them:
    // the handler acknowledges its line.
    krevo::early_irq_init();
    krevo::arch_init_irq();
    for (unsigned line = 0; line < 2; line++)
      if (krevo::request_irq(krevo::MIPS_CPU_IRQ_BASE + line, ack_software_line,
                             krevo::IRQ_REQ_PERCPU, "sw", nullptr) != 0)
        std::abort();
    // One wired pair of 16 MB global pages.
    krevo::write_c0_pagemask(0x01FFE000u);
    krevo::write_c0_entryhi(0);
    krevo::write_c0_entrylo0(((kUserPhys >> 12) << 6) | (3u << 3) | 7u);
    krevo::write_c0_entrylo1((((kUserPhys + 0x01000000u) >> 12) << 6) | (3u << 3) | 7u);
    krevo::write_c0_index(0);
    krevo::tlb_write_indexed();
    krevo::write_c0_pagemask(0);
    krevo::write_c0_wired(1);
    std::memset(env_.board().ram_ptr(kUserPhys), 0, kUserSize);
  }
  // This processor's task: a kernel stack whose thread information copies the running
  // one's, with the user address limit.
  void prepare_task() {
    stack_ = krevo::__get_free_pages(krevo::GFP_KERNEL, krevo::THREAD_SHIFT - krevo::PAGE_SHIFT);
    ti_ = reinterpret_cast<krevo::thread_info*>(stack_);
    test_ti_ = krevo::current_thread_info();
    *ti_ = *test_ti_;
    ti_->addr_limit = krevo::USER_DS;
    ti_->flags = 0;
  }

  // Loads a MIPS user program (an ELF file) into user memory.
  cputest::ElfImage load(const std::string& path) {
    cputest::ElfImage img = cputest::read_elf(path);
    for (auto& s : img.segs) std::memcpy(user_ptr(s.vaddr), s.bytes.data(), s.bytes.size());
    hw_icache_invalidate(0, kUserSize);
    return img;
  }

  void* user_ptr(std::uint32_t va) { return env_.board().ram_ptr(kUserPhys + va); }
  std::uint32_t& user_word(std::uint32_t va) { return *static_cast<std::uint32_t*>(user_ptr(va)); }
  krevo::thread_info* ti() { return ti_; }
  // The frame of the task's entries from user mode.
  krevo::pt_regs* frame() { return krevo::stack_pt_regs(ti_); }

  // Enters user mode at entry with the frame's registers (Status gets user mode and EXL;
  // `status_bits` adds interrupt enables) through the kernel's return path, and runs until
  // an exception the stubs do not take.
  UserExit run(std::uint32_t entry, const krevo::pt_regs& init, std::uint32_t status_bits = 0) {
    UserExit exit;
    current_exit() = &exit;
    krevo::pt_regs* f = frame();
    *f = init;
    f->cp0_epc = entry;
    f->cp0_status = krevo::ST0_UM | krevo::ST0_EXL | status_bits;
    krevo::kernelsp[krevo::entry_cpu_slot()] = stack_ + krevo::THREAD_SIZE - krevo::PT_STACK_SPARE;
    krevo::uintptr_t sp = krevo::krevo_init_stack(reinterpret_cast<krevo::uintptr_t>(f) - 16, user_side, this);
    void* save = nullptr;
    krevo::hosted_stack_switch_begin(&save, ti_, krevo::THREAD_SIZE);
    krevo_switch_stack(&host_sp_, sp);
    krevo::hosted_stack_switch_end(save);
    krevo::hosted_stack_release(ti_, krevo::THREAD_SIZE);
    hw_set_gp(addr(test_ti_));
    current_exit() = nullptr;
    return exit;
  }

  static std::uint32_t addr(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

 private:
  static std::uint32_t vec3_bytes() {
    return static_cast<std::uint32_t>(reinterpret_cast<const char*>(krevo::except_vec3_generic_end) -
                                      reinterpret_cast<const char*>(krevo::except_vec3_generic));
  }
  static krevo::irqreturn_t ack_software_line(int irq, void*) {
    krevo::write_c0_cause(krevo::read_c0_cause() & ~(0x100u << (irq - krevo::MIPS_CPU_IRQ_BASE)));
    return krevo::IRQ_HANDLED;
  }
  static void install_stub(unsigned code, void (*stub)()) {
    krevo::exception_handlers[code] = addr(reinterpret_cast<const void*>(stub));
    krevo::bind_entry_gate(krevo::exception_handlers[code]);
  }

  static UserExit*& current_exit() {
    static UserExit* e[2];
    return e[krevo::entry_cpu_slot()];
  }
  // Ends the run: kernel mode at the board's return address.
  static void end_run() {
    UserExit* e = current_exit();
    e->ended = true;
    e->code = (krevo::read_c0_cause() >> 2) & 0x1F;
    e->epc = krevo::read_c0_epc();
    e->badvaddr = krevo::read_c0_badvaddr();
    e->regs = *hw_get_regs();
    krevo::write_c0_status((krevo::read_c0_status() & ~0x1Fu) | krevo::ST0_CU0);
    hw_get_regs()->pc = HW_RETURN_ADDR;
  }
  static void stop_gate(std::uint32_t) { end_run(); }
  // TLB refill: a kernel access to user memory resumes at its exception-table fix-up, as
  // the no-context page-fault path would; a user access ends the run.
  static void refill_gate(std::uint32_t) {
    const krevo::exception_table_entry* e = krevo::search_exception_tables(krevo::read_c0_epc());
    if (!(krevo::read_c0_status() & krevo::ST0_UM) && e) {
      current->thread.cp0_baduaddr = krevo::read_c0_badvaddr();
      krevo::write_c0_epc(e->fixup);
      hw_eret();
      return;
    }
    end_run();
  }

  static void user_side(void* arg) {
    krevo::hosted_stack_switch_end(nullptr);
    auto* self = static_cast<UserTask*>(arg);
    hw_set_gp(addr(self->ti_));
    krevo::restore_all(self->frame());
    hw_run();
    krevo::hosted_stack_switch_begin(nullptr, self->test_ti_, krevo::THREAD_SIZE);
    krevo::uintptr_t unused;
    krevo_switch_stack(&unused, self->host_sp_);
  }

  KernelEnv& env_;
  unsigned long stack_ = 0;
  krevo::thread_info* ti_ = nullptr;
  krevo::thread_info* test_ti_ = nullptr;
  krevo::uintptr_t host_sp_ = 0;
};

}  // namespace krevo_test
