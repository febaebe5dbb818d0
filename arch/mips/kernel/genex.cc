// The exception vectors' code and the per-cause entry stubs.
//
// The general vector is MIPS code assembled at build time (genex-vectors.mips); trap
// set-up copies it to the exception base and the processor runs it there. It jumps
// through `exception_handlers`, whose entries are the stubs below: native gates, each
// bound at its own address in the kernel image.
#include <krevo/irqdesc.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/smp.h>

#include "asm/bootinfo.h"
#include "asm/genex-vectors.h"
#include "asm/hosted_stack.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/stackframe.h"
#include "asm/traps.h"

namespace krevo {

void do_ade(pt_regs* regs);
void do_watch(pt_regs* regs);

// --- Vector code ---------------------------------------------------------------------

namespace {

// Words 2 and 4 of the general vector (lui k0 / lw k0) take the table's address halves.
constexpr u32 kLuiK0 = 0x3C1A0000, kLwK0K0 = 0x8F5A0000;
static_assert(except_vec3_generic_code[2] == kLuiK0 && except_vec3_generic_code[4] == kLwK0K0);
static_assert(sizeof except_vec3_generic_code == KREVO_BYTES_except_vec3_generic_code);
static_assert(sizeof except_vec3_generic_code <= 0x80);
static_assert(sizeof except_vec4_code == 8 && KREVO_BYTES_except_vec4_code == 8);

u32 address_of(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

u32 vec3_word(unsigned i) {
  u32 table = address_of(exception_handlers);
  if (i == 2) return kLuiK0 | (((table + 0x8000) >> 16) & 0xFFFF);
  if (i == 4) return kLwK0K0 | (table & 0xFFFF);
  return except_vec3_generic_code[i];
}

}  // namespace

// The table's address is known once the image is linked: the words are filled in when
// the image is loaded, as the box's linker fills in the relocations.
const u32 except_vec3_generic[] = {vec3_word(0), vec3_word(1), vec3_word(2), vec3_word(3),
                                   vec3_word(4), vec3_word(5), vec3_word(6)};
static_assert(sizeof except_vec3_generic == sizeof except_vec3_generic_code);
const u32 except_vec4[] = {except_vec4_code[0], except_vec4_code[1]};

}  // namespace krevo

// Each vector's end, right behind its last word.
#define KREVO_STR2(x) #x
#define KREVO_STR(x) KREVO_STR2(x)
asm(".globl _ZN5krevo23except_vec3_generic_endE\n"
    ".set _ZN5krevo23except_vec3_generic_endE, _ZN5krevo19except_vec3_genericE + " KREVO_STR(
        KREVO_BYTES_except_vec3_generic_code) "\n"
    ".globl _ZN5krevo15except_vec4_endE\n"
    ".set _ZN5krevo15except_vec4_endE, _ZN5krevo11except_vec4E + " KREVO_STR(KREVO_BYTES_except_vec4_code) "\n");
#undef KREVO_STR
#undef KREVO_STR2

namespace krevo {

// --- Entry stubs ---------------------------------------------------------------------

namespace {

// Runs plat_irq_dispatch on this processor's interrupt stack and comes back.
struct IrqCall {
  uintptr_t back_sp;
  void* back_bottom;
};

void irq_stack_body(void* arg) {
  hosted_stack_switch_end(nullptr);
  plat_irq_dispatch();
  auto* call = static_cast<IrqCall*>(arg);
  uintptr_t unused;
  hosted_stack_switch_begin(nullptr, call->back_bottom, THREAD_SIZE);
  krevo_switch_stack(&unused, call->back_sp);
}

void dispatch_on_irq_stack() {
  uintptr_t stack = irq_stack[entry_cpu_slot()];
  uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (!stack || (sp & ~uintptr_t{THREAD_MASK}) == stack) {
    plat_irq_dispatch();  // no interrupt stack yet, or already on it (nested)
    return;
  }
  IrqCall call{0, reinterpret_cast<void*>(sp & ~uintptr_t{THREAD_MASK})};
  uintptr_t irq_sp = krevo_init_stack(stack + THREAD_SIZE, irq_stack_body, &call);
  void* save = nullptr;
  hosted_stack_switch_begin(&save, reinterpret_cast<void*>(stack), THREAD_SIZE);
  krevo_switch_stack(&call.back_sp, irq_sp);
  hosted_stack_switch_end(save);
  hosted_stack_release(reinterpret_cast<void*>(stack), THREAD_SIZE);
}

enum class Irqs { kOn, kOff, kUnchanged };

// A stub: full save, Status as the cause wants it, the message, the handler and the
// common return.
template <void (*Handler)(pt_regs*), Irqs irqs, bool kBadVAddr = false>
void exception_stub(const char* message) {
  pt_regs frame{};
  pt_regs* regs = save_some(&frame);
  save_rest(regs);
  if (kBadVAddr) regs->cp0_badvaddr = read_c0_badvaddr();
  if (irqs == Irqs::kOn) stub_irq_enable();
  if (irqs == Irqs::kOff) stub_irq_disable();
  if (message) printk(message, static_cast<unsigned long>(regs->cp0_epc));
  Handler(regs);
  ret_from_exception(regs);
}

// Handlers with more than the frame. This core has no FPU and no MSA: their control
// words read 0.
void fpe_handler(pt_regs* regs) { do_fpe(regs, 0); }
void msa_fpe_handler(pt_regs* regs) { do_msa_fpe(regs, 0); }
void ftlb_handler(pt_regs*) { do_ftlb(); }

}  // namespace

void handle_int() {
  pt_regs frame{};
  pt_regs* regs = save_some(&frame);
  save_rest(regs);
  stub_irq_disable();
  thread_info* ti = current_thread_info();
  pt_regs* saved = ti->regs;
  ti->regs = regs;
  // The tick reads the interrupted context (user or kernel mode) from here.
  pt_regs* old_regs = set_irq_regs(regs);
  dispatch_on_irq_stack();
  (void)set_irq_regs(old_regs);
  ret_from_irq(regs, saved);
}

// An interrupt inside the idle wait block resumes at its flag test, so a reschedule
// request raised by the interrupt is never slept through.
void rollback_handle_int() {
  u32 start = __r4k_wait ? address_of(reinterpret_cast<const void*>(&__r4k_wait)) : 0;
  if (start && (read_c0_epc() & ~0x1Fu) == start) write_c0_epc(start);
  handle_int();
}

void handle_adel() { exception_stub<do_ade, Irqs::kOn, true>(nullptr); }
void handle_ades() { exception_stub<do_ade, Irqs::kOn, true>(nullptr); }
void handle_ibe() { exception_stub<do_be, Irqs::kOff>(nullptr); }
void handle_dbe() { exception_stub<do_be, Irqs::kOff>(nullptr); }
void handle_bp() { exception_stub<do_bp, Irqs::kOn>(nullptr); }
void handle_ri() { exception_stub<do_ri, Irqs::kOn>(nullptr); }
void handle_cpu() { exception_stub<do_cpu, Irqs::kOn>(nullptr); }
void handle_ov() { exception_stub<do_ov, Irqs::kOn>(nullptr); }
void handle_tr() { exception_stub<do_tr, Irqs::kOn>(nullptr); }
void handle_msa_fpe() { exception_stub<msa_fpe_handler, Irqs::kOff>(nullptr); }
void handle_fpe() { exception_stub<fpe_handler, Irqs::kOff>(nullptr); }
void handle_ftlb() { exception_stub<ftlb_handler, Irqs::kUnchanged>(nullptr); }
void handle_msa() { exception_stub<do_msa, Irqs::kOn>(nullptr); }
void handle_mdmx() { exception_stub<do_mdmx, Irqs::kOn>(nullptr); }
void handle_watch() { exception_stub<do_watch, Irqs::kOn>("Got watch at %08lx\n"); }
void handle_mcheck() { exception_stub<do_mcheck, Irqs::kOff>("Got mcheck at %08lx\n"); }
void handle_mt() { exception_stub<do_mt, Irqs::kOn>(nullptr); }
void handle_dsp() { exception_stub<do_dsp, Irqs::kOn>(nullptr); }
void handle_reserved() { exception_stub<do_reserved, Irqs::kOn>("Got reserved at %08lx\n"); }

// Reserved instruction: rdhwr v1, $29 (the TLS value) outside a delay slot is answered
// at once, without a frame; anything else takes the full reserved-instruction path.
void handle_ri_rdhwr() {
  constexpr u32 kRdhwrV1Tls = 0x7C03E83B;
  u32 epc = read_c0_epc();
  u32 phys;
  if (!(epc & 1) && hw_translate(epc, false, &phys) && phys_is_direct_ram(phys) &&
      *static_cast<const u32*>(__va(phys)) == kRdhwrV1Tls) {
    auto* ti = reinterpret_cast<const thread_info*>(
        static_cast<uintptr_t>(kernelsp[entry_cpu_slot()] & ~THREAD_MASK));
    hw_get_regs()->gpr[3] = ti->tp_value;
    write_c0_epc(epc + 4);
    hw_eret();
    return;
  }
  handle_ri();
}

// --- Gates -----------------------------------------------------------------------------

namespace {

template <void (*Stub)()>
void gate(u32) {
  Stub();
}

struct StubGate {
  void (*stub)();
  hw_gate_fn gate;
};
#define KREVO_STUB(name) StubGate{name, gate<name>}
constexpr StubGate kStubGates[] = {
    KREVO_STUB(handle_int),     KREVO_STUB(rollback_handle_int), KREVO_STUB(handle_adel),
    KREVO_STUB(handle_ades),    KREVO_STUB(handle_ibe),          KREVO_STUB(handle_dbe),
    KREVO_STUB(handle_bp),      KREVO_STUB(handle_ri),           KREVO_STUB(handle_ri_rdhwr),
    KREVO_STUB(handle_cpu),     KREVO_STUB(handle_ov),           KREVO_STUB(handle_tr),
    KREVO_STUB(handle_msa_fpe), KREVO_STUB(handle_fpe),          KREVO_STUB(handle_ftlb),
    KREVO_STUB(handle_msa),     KREVO_STUB(handle_mdmx),         KREVO_STUB(handle_watch),
    KREVO_STUB(handle_mcheck),  KREVO_STUB(handle_mt),           KREVO_STUB(handle_dsp),
    KREVO_STUB(handle_reserved), KREVO_STUB(handle_sys),
};
#undef KREVO_STUB

}  // namespace

bool bind_entry_gate(unsigned long addr) {
  for (const StubGate& g : kStubGates) {
    if (address_of(reinterpret_cast<const void*>(g.stub)) == addr) {
      hw_bind_gate(static_cast<u32>(addr), g.gate);
      return true;
    }
  }
  return false;
}

}  // namespace krevo
