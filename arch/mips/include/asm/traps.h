// Trap handlers the exception vectors call, the vector set-up, the oops report and the
// board hooks of the trap code.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct pt_regs;
struct task_struct;
struct notifier_block;
struct raw_notifier_head;

// Cause.ExcCode values.
enum : unsigned {
  EXCCODE_INT = 0, EXCCODE_MOD = 1, EXCCODE_TLBL = 2, EXCCODE_TLBS = 3, EXCCODE_ADEL = 4,
  EXCCODE_ADES = 5, EXCCODE_IBE = 6, EXCCODE_DBE = 7, EXCCODE_SYS = 8, EXCCODE_BP = 9,
  EXCCODE_RI = 10, EXCCODE_CPU = 11, EXCCODE_OV = 12, EXCCODE_TR = 13, EXCCODE_MSAFPE = 14,
  EXCCODE_FPE = 15, EXCCODE_TLBRI = 19, EXCCODE_TLBXI = 20, EXCCODE_MSADIS = 21,
  EXCCODE_MDMX = 22, EXCCODE_WATCH = 23, EXCCODE_MCHECK = 24, EXCCODE_THREAD = 25,
  EXCCODE_DSPDIS = 26, EXCCODE_CACHEERR = 30,
};

// Break codes with a meaning of their own.
enum : unsigned {
  BRK_OVERFLOW = 6, BRK_DIVZERO = 7, BRK_BUG = 12, BRK_UPROBE = 13, BRK_UPROBE_XOL = 14,
  BRK_MEMU = 514, BRK_KPROBE_BP = 515, BRK_KPROBE_SSTEPBP = 516,
};

// --- Handlers behind the per-cause entry stubs ------------------------------------------

void do_be(pt_regs* regs);
void do_bp(pt_regs* regs);
void do_ri(pt_regs* regs);
void do_cpu(pt_regs* regs);
void do_ov(pt_regs* regs);
void do_tr(pt_regs* regs);
void do_msa_fpe(pt_regs* regs, unsigned int msacsr);
void do_fpe(pt_regs* regs, unsigned long fcr31);
void do_ftlb();
void do_msa(pt_regs* regs);
void do_mdmx(pt_regs* regs);
void do_mcheck(pt_regs* regs);
void do_mt(pt_regs* regs);
void do_dsp(pt_regs* regs);
void do_reserved(pt_regs* regs);

// The break/trap code table: by code, a signal for a user frame, death for a kernel one.
void do_trap_or_bp(pt_regs* regs, unsigned int code, int si_code, const char* str);
// Load-linked/store-conditional emulation for processors without the pair: 0 done, a
// signal number, or -1 when the instruction is neither.
int simulate_llsc(pt_regs* regs, unsigned int opcode);
// The one emulation state of the whole system; the scheduler clears ll_bit at each switch.
extern unsigned int ll_bit;
extern task_struct* ll_task;

// What the FP emulator's result means for the task: 0 when sig is 0, else the signal is
// sent and the result is 1.
int process_fpemu_return(int sig, void __user* fault_addr, unsigned long fcr31);
// SIGFPE with the code of the highest-priority cause bit of fcr31.
void force_fcr31_sig(unsigned long fcr31, void __user* fault_addr, task_struct* tsk);

// --- Fatal paths and dumps ---------------------------------------------------------------

[[noreturn]] void die(const char* str, pt_regs* regs);
// die when the frame is from kernel mode.
void die_if_kernel(const char* str, pt_regs* regs);
void show_regs(pt_regs* regs);
void show_registers(pt_regs* regs);
void __show_regs(const pt_regs* regs);
void show_code(unsigned int __user* pc);
[[noreturn]] void cache_parity_error();
// Number of oopses so far.
extern int die_counter;
// Boot flag: call traces list every text address on the stack.
extern int raw_show_trace;

// --- Notifier chains of the trap code ------------------------------------------------------

int register_cu2_notifier(notifier_block* nb);
int cu2_notifier_call_chain(unsigned long val, void* v);
int register_nmi_notifier(notifier_block* nb);
extern raw_notifier_head nmi_chain;
// Actions the coprocessor-2 chain is called with.
constexpr unsigned long CU2_EXCEPTION = 0;

// --- Vectors ------------------------------------------------------------------------------

// The exception base (0x80000000 here) and the handlers the general vector jumps through,
// by ExcCode.
extern unsigned long ebase;
extern unsigned long exception_handlers[32];
// The value written to HWREna (0 on processors before release 6: every RDHWR traps).
extern u32 hwrena;

void trap_init();
void per_cpu_trap_init(bool is_boot_cpu);
// Copies size bytes of code to ebase + offset and flushes the instruction cache there.
void set_handler(unsigned long offset, const void* addr, unsigned long size);
// Copies code to the exception base's unmapped view, for the cache-error vector.
void set_uncached_handler(unsigned long offset, const void* addr, unsigned long size);
// Exchanges entry n of exception_handlers; returns the old entry.
unsigned long set_except_vector(int n, unsigned long addr);
// Vectored interrupts are not supported: a kernel bug.
void set_vi_handler(int n, unsigned long addr);

// The processor lines of the timer, performance-counter and fast-debug-channel
// interrupts (-1: none), as per_cpu_trap_init finds them.
extern int cp0_compare_irq;
extern int cp0_compare_irq_shift;
extern int cp0_perfcount_irq;
extern int cp0_fdc_irq;

// Board hooks (null unless the board sets them).
enum : int { MIPS_BE_DISCARD = 0, MIPS_BE_FIXUP = 1, MIPS_BE_FATAL = 2 };
extern int (*board_be_handler)(pt_regs* regs, int is_fixup);
extern void (*board_be_init)();
extern void (*board_cache_error_setup)();
extern void (*board_nmi_handler_setup)();
extern void (*board_ejtag_handler_setup)();
extern void (*board_ebase_setup)();

// Boot options of the trap code.
int set_rdhwr_noopt(char* str);
int ulri_disable(char* s);
int nol1parity(char* s);
int nol2parity(char* s);
int set_raw_show_trace(char* str);
extern int rdhwr_noopt;
extern int noulri;

// The exception base the vectors are copied to.
extern unsigned long ebase;
// Per-processor exception set-up (Status, exception base, timer lines, ASID, caches).
void per_cpu_trap_init(bool is_boot_cpu);
// The processor lines of the Compare and performance-counter interrupts (-1: none), as
// per_cpu_trap_init finds them.
extern int cp0_compare_irq;
extern int cp0_perfcount_irq;
// Board hooks of the vector set-up.
extern void (*board_nmi_handler_setup)();
extern void (*board_ebase_setup)();

// Virtual-coherency exceptions taken on data and instruction accesses.
extern unsigned long vced_count, vcei_count;

}  // namespace krevo
