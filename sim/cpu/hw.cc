// The processor interface of the hosted kernel (asm/hosted.h): the instructions kernel
// code would execute, the mapped accesses with their exceptions, native gates and the
// entry points into interpreted code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "asm/hosted.h"
#include "interp.h"
#include "sim/board.h"

using namespace sim;

namespace {

Cpu& cpu() {
  Cpu* c = current_cpu();
  if (!c) {
    std::fprintf(stderr, "board: processor access from a thread that is no processor\n");
    std::abort();
  }
  return *c;
}

// Exception entry on behalf of native code, and the handler run to its eret. Returns
// the PC the handler returned to. The interpreted PC is kept across.
std::uint32_t native_exception(unsigned code, std::uint32_t epc, bool refill) {
  Cpu& c = cpu();
  std::uint32_t saved_pc = c.R[R_PC];
  c.exception(code, epc, false, refill);
  Interp::run(Interp::Stop::kEret);
  Cpu& after = cpu();  // the handler may have slept and woken on the other thread
  std::uint32_t resume = after.R[R_PC];
  after.R[R_PC] = saved_pc;
  return resume;
}

// A mapped access by native code that faulted (f as translate gives it): the processor
// takes the exception with EPC = epc. True when the handler returned to epc, so the
// access is tried again; false when it resumed anywhere else (stored in *fixup) or the
// access cannot be made at all.
bool fault_then_retry(Cpu& c, std::uint32_t vaddr, unsigned f, std::uint32_t epc,
                      std::uint32_t* fixup, unsigned tries) {
  if ((f & 0x1F) == EXC_DBE || tries >= 16) {
    if (tries >= 16)
      std::fprintf(stderr, "board: processor %u: access to %08x still faults after %u exceptions\n",
                   c.id, vaddr, tries);
    return false;
  }
  c.interp().fault_regs(vaddr, f);
  std::uint32_t resume = native_exception(f & 0x1F, epc, (f & kRefill) != 0);
  if (resume != epc) {
    if (fixup) *fixup = resume;
    return false;
  }
  return true;
}

// True when the vector that an interrupt would go to can run: a bound gate, or code in
// memory the processor can fetch.
bool vector_ready(Cpu& c) {
  std::uint32_t vec = c.vector_for(EXC_INT, false);
  hw_gate_fn fn;
  std::uint32_t key = gate_key(vec);
  if (key && c.board.code().gate_lookup(key, &fn)) return true;
  Xlate x;
  return c.interp().translate(vec, 4, Access::kFetch, true, &x) == 0 && !x.io;
}

}  // namespace

extern "C" {

std::uint32_t hw_mfc0(unsigned reg, unsigned sel) { return cpu().read_cp0(reg, sel); }

void hw_mtc0(unsigned reg, unsigned sel, std::uint32_t value) {
  Cpu& c = cpu();
  c.write_cp0(reg, sel, value);
  if ((reg & 31) == C0_STATUS && (sel & 7) == 0) hw_poll();
}

void hw_tlbp() { cpu().tlbp(); }
void hw_tlbr() { cpu().tlbr(); }
void hw_tlbwi() { cpu().tlbwi(); }
void hw_tlbwr() { cpu().tlbwr(); }

bool hw_cache(unsigned op, std::uint32_t addr, std::uint32_t epc, std::uint32_t* fixup) {
  if (fixup) *fixup = 0;
  bool hit = (op >> 2) >= 4;
  if (hit && addr < kKsegBase) {
    for (unsigned tries = 0;; tries++) {
      Cpu& c = cpu();
      Xlate x;
      unsigned f = c.interp().translate(addr, 1, Access::kLoad, true, &x);
      if (!f) break;
      if (!fault_then_retry(c, addr, f, epc, fixup, tries)) return false;
    }
  }
  Cpu& c = cpu();
  c.board.cache_log().record(c.id, op, addr);
  // Instruction-cache operations drop decoded code; data-cache operations have nothing
  // to do.
  if ((op & 3) != 0) return true;
  if (hit)
    hw_icache_invalidate(addr, 1);
  else
    invalidate_code_index(c, addr);
  return true;
}

void hw_sync() { std::atomic_thread_fence(std::memory_order_seq_cst); }

void hw_poll() {
  Cpu& c = cpu();
  c.board.clock().charge();
  // Kernel code polls while it spins for the other processor (a lock, an answer, a
  // flag). When the host runs more threads than it has cores, the other processor's
  // thread may be off its core for a whole host time slice: hand the core over now and
  // then, so that a spin costs a host yield rather than the slice.
  thread_local unsigned polls;
  if ((++polls & 1023) == 0) std::this_thread::yield();
  if (c.interp().stop_requested()) c.interp().park();
  if (c.interrupt_deliverable() && vector_ready(c)) native_exception(EXC_INT, HW_NATIVE_EPC, false);
}

void hw_wait() {
  cpu().wait_for_interrupt();
  hw_poll();
}

std::uint32_t hw_io_read(std::uint32_t phys, unsigned width) {
  Cpu& c = cpu();
  std::uint32_t v = c.board.bus().read(phys, width);
  hw_poll();
  return v;
}

void hw_io_write(std::uint32_t phys, unsigned width, std::uint32_t value) {
  Cpu& c = cpu();
  c.board.bus().write(phys, width, value);
  hw_poll();
}

std::uint32_t hw_get_gp() { return cpu().native_gp; }
void hw_set_gp(std::uint32_t value) { cpu().native_gp = value; }
unsigned hw_thread_id() { return cpu().id; }

void hw_bind_gate(std::uint32_t addr, hw_gate_fn fn) {
  Cpu& c = cpu();
  if (!fn || !c.board.code().gate_bind(c, addr, fn))
    std::fprintf(stderr, "board: no native gate can be bound at %08x\n", addr);
}
void hw_unbind_gate(std::uint32_t addr) {
  Cpu& c = cpu();
  c.board.code().gate_bind(c, addr, nullptr);
}

hw_regs* hw_get_regs() { return cpu().regs(); }

void hw_eret() {
  Cpu& c = cpu();
  c.eret();
  c.eret_flag = true;
}

void hw_run() { Interp::run(Interp::Stop::kReturnAddr); }

void hw_eret_run() {
  cpu().eret();
  hw_run();
}

std::uint32_t hw_call_mips(std::uint32_t addr, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                           std::uint32_t a3) {
  Cpu& c = cpu();
  std::uint32_t saved[kRegFile];
  std::memcpy(saved, c.R, sizeof saved);
  c.R[4] = a0;
  c.R[5] = a1;
  c.R[6] = a2;
  c.R[7] = a3;
  c.R[31] = HW_RETURN_ADDR;
  c.R[R_PC] = addr;
  hw_run();
  Cpu& after = cpu();
  std::uint32_t v0 = after.R[2];
  std::memcpy(after.R, saved, sizeof saved);
  return v0;
}

void hw_icache_invalidate(std::uint32_t addr, std::uint32_t len) {
  Cpu& c = cpu();
  if (!len) return;
  std::uint32_t end = addr + len;
  if (end < addr) end = 0;  // to the top of the address space
  for (std::uint32_t a = addr & ~0xFFFu;; a += 0x1000) {
    Xlate x;
    std::uint32_t first = a < addr ? addr : a;
    std::uint32_t n = ((a + 0x1000) - first);
    if (end && first + n > end) n = end - first;
    if (c.interp().translate(first, 1, Access::kLoad, true, &x) == 0) {
      if (!x.io) invalidate_code_host(c, x.host, n);
    } else if (first < 0x80000000u || first >= 0xC0000000u) {
      invalidate_code_all(c);  // a mapped address the TLB does not hold
      return;
    }
    if (a + 0x1000 == 0 || (end && a + 0x1000 >= end)) break;
  }
}

void hw_map_window(std::uint32_t vaddr, std::uint32_t phys) {
  if (!cpu().board.map_window(vaddr, phys)) {
    std::fprintf(stderr, "board: %08x is no page of the kernel's mapped windows\n", vaddr);
    std::abort();
  }
}

void hw_unmap_window(std::uint32_t vaddr) {
  if (!cpu().board.unmap_window(vaddr)) {
    std::fprintf(stderr, "board: %08x is no page of the kernel's mapped windows\n", vaddr);
    std::abort();
  }
}

bool hw_translate(std::uint32_t vaddr, bool write, std::uint32_t* phys) {
  Xlate x;
  if (cpu().interp().translate(vaddr, 1, write ? Access::kStore : Access::kLoad, true, &x)) return false;
  if (phys) *phys = x.phys;
  return true;
}

bool hw_mapped_access(std::uint32_t vaddr, void* kbuf, unsigned len, bool write, std::uint32_t epc,
                      std::uint32_t* fixup) {
  if (fixup) *fixup = 0;
  auto* buf = static_cast<std::uint8_t*>(kbuf);
  while (len) {
    std::uint32_t n = 0x1000 - (vaddr & 0xFFF);
    if (n > len) n = len;
    for (unsigned tries = 0;; tries++) {
      Cpu& c = cpu();
      Xlate x;
      unsigned f = c.interp().translate(vaddr, 1, write ? Access::kStore : Access::kLoad, true, &x);
      if (!f && x.io) {
        for (std::uint32_t i = 0; i < n; i++) {
          if (write)
            c.board.bus().write(x.phys + i, 1, buf[i]);
          else
            buf[i] = static_cast<std::uint8_t>(c.board.bus().read(x.phys + i, 1));
        }
        break;
      }
      if (!f) {
        void* host = reinterpret_cast<void*>(static_cast<std::uintptr_t>(x.host));
        if (write) {
          std::memcpy(host, buf, n);
          c.interp().note_store(x.host, n);
        } else {
          std::memcpy(buf, host, n);
        }
        break;
      }
      if (!fault_then_retry(c, vaddr, f, epc, fixup, tries)) return false;
    }
    vaddr += n;
    buf += n;
    len -= n;
  }
  return true;
}

}  // extern "C"
