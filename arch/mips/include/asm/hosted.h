// The processor and chip as the hosted kernel reaches them.
//
// On the box these are instructions (mfc0, mtc0, tlbwi, wait, cache ...) and loads and
// stores to the SoC's register window. In the hosted build the board provides them as
// calls with these names; nothing else of the board is visible to kernel code. Every
// call acts on the processor (hardware thread) that makes it.
#pragma once
#include <cstdint>

extern "C" {

// Coprocessor 0: mfc0/mtc0 with a register number and select.
std::uint32_t hw_mfc0(unsigned reg, unsigned sel);
void hw_mtc0(unsigned reg, unsigned sel, std::uint32_t value);

// TLB instructions, on the TLB that both hardware threads share.
void hw_tlbp();
void hw_tlbr();
void hw_tlbwi();
void hw_tlbwr();

// cache and sync: accepted, no effect on the hosted board.
void hw_cache(unsigned op, std::uint32_t addr);
void hw_sync();

// wait: sleeps until an interrupt is pending (whether or not it is enabled), then
// takes it if enabled.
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
// the jump; when it returns, interpretation resumes at the state's PC. Vectors (EBase +
// 0x000, 0x180, 0x200) are gates too when the kernel binds native handlers to them.
using hw_gate_fn = void (*)(std::uint32_t gate_addr);
void hw_bind_gate(std::uint32_t addr, hw_gate_fn fn);
void hw_unbind_gate(std::uint32_t addr);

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
