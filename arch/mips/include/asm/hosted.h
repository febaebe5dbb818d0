// The processor and chip as the hosted kernel reaches them.
//
// On the box these are instructions (mfc0, mtc0, tlbwi, wait, cache ...) and loads and
// stores to the SoC's register window. In the hosted build the board provides them as
// calls with these names; nothing else of the board is visible to kernel code. Every
// call acts on the processor (hardware thread) that makes it.
#pragma once
#include <cstdint>

extern "C" {

// Coprocessor 0: mfc0/mtc0 with a register number and select. Registers keep the
// writable bits the BMIPS4380 gives them. Register 22 holds the core's controls: select
// 3 (the thread's own; bit 12 opens the 1 GB unmapped window, bit 31 reads the thread
// number), selects 0-2 and 4-6 shared by both threads; select 6 names the core register
// block (reached at that physical address + 0x80000000). Setting select 2 bit 0 starts
// thread 1 at its reset vector (the relocation register at block + 0x38000: bits 31-20
// when bit 19 is set, else 0xBFC00000), in reset state, on its own host thread; the boot
// vectors of a thread follow its relocation register. The software interrupt bits of
// Cause are shared by the threads (a thread signals the other by setting its bit);
// once select 1 bits 31-27 are set, IPn goes to thread n (bit 27 clear) or thread 1 - n.
std::uint32_t hw_mfc0(unsigned reg, unsigned sel);
void hw_mtc0(unsigned reg, unsigned sel, std::uint32_t value);

// TLB instructions, on the TLB that both hardware threads share.
void hw_tlbp();
void hw_tlbr();
void hw_tlbwi();
void hw_tlbwr();

// cache: one CACHE instruction with its operation field (the operation in bits 4-2,
// the cache in bits 1-0). The hosted caches hold no data: the board records what was
// asked (its cache log), and instruction-cache operations drop decoded code (hit
// operations the line's page, index operations everything). A hit operation (op 0x10
// and up) on a user address (below 0x80000000) is translated through the TLB as a load
// is: on a miss or an invalid entry the processor takes the exception as for
// hw_mapped_access, with EPC = `epc` (the site of the operation in the kernel's code as
// its exception table knows it). When the handler returns to `epc` the operation is
// retried; when it returns anywhere else (a fix-up) the operation is abandoned: the call
// returns false and stores that address in *fixup. Kernel addresses never fault.
bool hw_cache(unsigned op, std::uint32_t addr, std::uint32_t epc = 0, std::uint32_t* fixup = nullptr);
// sync: a full barrier.
void hw_sync();

// wait: sleeps until an interrupt that the Status mask IM lets through is pending
// (whether or not IE is set), then takes it if enabled.
void hw_wait();

// An interrupt poll point: takes a pending, enabled interrupt now. Called where the
// box would take one: when Status.IE is set again, in delay and relax loops, on
// register accesses and on the way back to user mode.
void hw_poll();

// Register accesses to the SoC at physical addresses 0x10000000-0x1FFFFFFF: one
// access of the given width (1, 2 or 4 bytes), little-endian, as at the address
// physical + 0x80000000. Each is a poll point.
std::uint32_t hw_io_read(std::uint32_t phys, unsigned width);
void hw_io_write(std::uint32_t phys, unsigned width, std::uint32_t value);

// Register gp (28) of this processor. The kernel keeps the running task's thread
// information there; a task switch saves and restores it.
std::uint32_t hw_get_gp();
void hw_set_gp(std::uint32_t value);

// The number of this hardware thread as the board wired it (0 or 1); the kernel reads
// the processor number from CP0 like the box does, this is for the board's own glue.
unsigned hw_thread_id();

// Size of the kernel image that the board's loader placed at physical 0x1000.
std::uint32_t hw_image_size();

// Native gates: an address that interpreted code may jump or return to, bound to a
// native routine. The routine runs with the interpreted processor's state as it was at
// the jump (hw_get_regs()->pc is the gate address); when it returns, interpretation
// resumes at the state's PC: the routine sets it (for example to gpr[31], as a return
// would) or calls hw_eret; a routine that returns leaving the PC at its gate returns as
// eret does (what an exception handler bound at a vector means by returning). Vectors (EBase + 0x000, 0x180, 0x200, and the boot
// vectors) are gates too when the kernel binds native handlers to them: an exception
// whose vector is bound runs the routine right after the processor's exception entry.
// A gate is recognised wherever its word is fetched (for an unmapped address both the
// KSEG0 and the KSEG1 view), so gates belong at unmapped kernel addresses (KSEG0, where
// a j from generated code reaches them) or in the kernel image. Binding or unbinding
// takes effect at once for every thread.
using hw_gate_fn = void (*)(std::uint32_t gate_addr);
void hw_bind_gate(std::uint32_t addr, hw_gate_fn fn);
void hw_unbind_gate(std::uint32_t addr);

// The interpreted register state of this processor: what MIPS code (user programs,
// generated routines, exception handlers in memory) runs with. Native gate routines
// read and change it in place; the pointer stays valid for the life of the board.
// gpr[0] always reads 0 to interpreted code whatever is stored there.
struct hw_regs {
  std::uint32_t gpr[32];
  std::uint32_t hi, lo;
  std::uint32_t pc;
};
hw_regs* hw_get_regs();

// Reserved KSEG0 addresses (no code lives there):
// HW_RETURN_ADDR: reaching it ends the innermost hw_run / hw_call_mips of this processor.
// HW_NATIVE_EPC: the EPC of an exception the processor takes while native code runs (an
// interrupt at a poll point); eret to it returns to that native code.
enum : std::uint32_t { HW_RETURN_ADDR = 0x80000FF0u, HW_NATIVE_EPC = 0x80000FF8u };

// eret as the instruction does it, on the interpreted state: PC = ErrorEPC and ERL
// cleared when ERL is set, else PC = EPC and EXL cleared; the LL bit is cleared. Nothing
// runs yet: a gate routine calls this and returns, and interpretation continues at the
// new PC (in the mode Status now gives). An exception taken on behalf of native code
// (hw_mapped_access, an interrupt at a poll point) is over with the first eret.
void hw_eret();

// Interprets from the state's PC, in the mode Status gives, until the PC reaches
// HW_RETURN_ADDR. Exceptions are taken as the processor takes them, through their
// vectors (bound gates or code in memory). Interrupts are taken between interpreted
// instructions when Status lets them through.
void hw_run();
// eret, then hw_run: enters the mode and PC that EPC and Status describe (user mode at
// EPC after an exception) and runs from there; exceptions go to their vector gates,
// which normally return to user mode again with hw_eret. Returns only if the PC reaches
// HW_RETURN_ADDR.
void hw_eret_run();

// Runs an interpreted routine at `addr` (in kernel mode) with a0-a3 as given and ra =
// HW_RETURN_ADDR, and returns its v0 when it returns there. Every other register of the
// interpreted state (sp included: a routine that needs a stack is given one in
// hw_get_regs()->gpr[29] beforehand) and the PC are restored afterwards.
std::uint32_t hw_call_mips(std::uint32_t addr, std::uint32_t a0, std::uint32_t a1,
                           std::uint32_t a2, std::uint32_t a3);

// Instruction memory written by native code: the processor drops what it decoded from
// [addr, addr + len) (an unmapped kernel address, a kernel-image address, or a mapped
// address translated through the TLB; a mapped address the TLB does not hold drops
// everything). The cache instruction's instruction-cache operations and synci do the
// same; stores by interpreted code into decoded code are noticed by themselves.
void hw_icache_invalidate(std::uint32_t addr, std::uint32_t len);

// Translates a mapped or unmapped address as an access by kernel code would be, without
// taking any exception: true and *phys when the TLB (or the unmapped window) allows a
// load (write = false) or store (write = true) there now.
bool hw_translate(std::uint32_t vaddr, bool write, std::uint32_t* phys);

// The kernel's mapped windows (0xD0000000-0xDF7FFFFF: vmalloc, the colour slots, the
// coherent window) as native code reaches them. On the box a page there is reached
// through a page-table entry or a TLB entry; native loads and stores do not go through
// the TLB, so the kernel mirrors every such entry it writes or clears for a page it
// touches natively: hw_map_window makes the 4 KB page at vaddr (page-aligned) show the
// RAM page at phys (page-aligned; a frame outside RAM leaves the page unreachable),
// hw_unmap_window makes it unreachable again. The TLB and page tables are not changed.
// A vaddr outside the windows stops the board.
void hw_map_window(std::uint32_t vaddr, std::uint32_t phys);
void hw_unmap_window(std::uint32_t vaddr);

// Mapped accesses by kernel code. A load or store of `len` bytes (1 to 4096, not crossing
// a 4 KB page) at a TLB-mapped address (kuseg, kseg2/kseg3), made as the processor makes
// it: translated through the TLB with the current ASID, checked for the address limit of
// kernel mode, and on a miss or a protection fault the processor takes the exception as
// on the box (TLB refill at EBase + 0 when EXL is clear, else the general vector), with
// EPC = `epc`, the address of the access in the kernel's code as its exception table
// knows it. When the handler returns (eret) to `epc`, the access is retried; when it
// returns anywhere else (an exception-table fix-up) the access is abandoned: the call
// returns false and stores that address in *fixup. `kbuf` is the kernel-side buffer.
bool hw_mapped_access(std::uint32_t vaddr, void* kbuf, unsigned len, bool write,
                      std::uint32_t epc, std::uint32_t* fixup);

}  // extern "C"
