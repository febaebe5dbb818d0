// The page-fault slow path: what the generated TLB handlers could not settle. A fault on
// the vmalloc range copies the kernel's directory entry into the current directory; a
// user address inside an area that allows the access is handed to the generic fault
// code; everything else becomes a signal for a user access, a jump to the fix-up of a
// kernel access that has one, or an oops.
#include <krevo/dump_stack.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/mm_fault.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/ratelimit.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/smp.h>

#include "asm/branch.h"
#include "asm/extable.h"
#include "asm/pgtable.h"
#include "asm/ptrace.h"
#include "asm/tlbex.h"
#include "asm/traps.h"

namespace krevo {

int show_unhandled_signals = 1;

namespace {

DEFINE_RATELIMIT_STATE(fault_report_limit, 5 * HZ, 10);

// The address of the instruction that faulted: the one in the delay slot when the branch
// before it is what EPC names.
u32 exception_pc(const pt_regs* regs) { return regs->cp0_epc + (delay_slot(regs) ? 4 : 0); }

void report_user_fault(task_struct* tsk, pt_regs* regs, unsigned long write, unsigned long address) {
  if (!show_unhandled_signals || !unhandled_signal(tsk, SIGSEGV) || !___ratelimit(&fault_report_limit, "__do_page_fault"))
    return;
  printk(KERN_INFO "do_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx\n", tsk->comm,
         write ? "write access to" : "read access from", 8, address);
  printk(KERN_INFO "epc = %0*lx in", 8, static_cast<unsigned long>(regs->cp0_epc));
  print_vma_addr(" ", regs->cp0_epc);
  printk(KERN_CONT "\n");
  printk(KERN_INFO "ra  = %0*lx in", 8, static_cast<unsigned long>(regs->regs[31]));
  print_vma_addr(" ", regs->regs[31]);
  printk(KERN_CONT "\n");
}

[[noreturn]] void kernel_paging_oops(pt_regs* regs, unsigned long address) {
  bust_spinlocks(1);
  printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, ra == %0*lx\n",
         static_cast<int>(raw_smp_processor_id()), 8, address, 8, static_cast<unsigned long>(regs->cp0_epc), 8,
         static_cast<unsigned long>(regs->regs[31]));
  die("Oops", regs);
}

// A kernel access: its fix-up, or an oops.
void no_context(pt_regs* regs, unsigned long address) {
  if (fixup_exception(regs)) {
    current->thread.cp0_baduaddr = static_cast<u32>(address);
    return;
  }
  kernel_paging_oops(regs, address);
}

// The vmalloc range: the kernel's directory entry copied into this processor's current
// directory, when the kernel's tables map the page.
void vmalloc_fault(pt_regs* regs, unsigned long address) {
  const unsigned index = address >> PGDIR_SHIFT;
  auto* dir = reinterpret_cast<pgd_t*>(static_cast<uintptr_t>(pgd_current[raw_smp_processor_id()]));
  const pgd_t* k = &init_mm.pgd[index];
  dir[index] = *k;
  if (pgd_none(k)) return no_context(regs, address);
  const pte_t* pte = k->table + ((address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
  if (!pte_present(*pte)) return no_context(regs, address);
}

}  // namespace

void __do_page_fault(pt_regs* regs, unsigned long write, unsigned long address) {
  task_struct* tsk = current;
  mm_struct* mm = tsk->mm;
  int si_code = SEGV_MAPERR;
  // Native code never faults on a kernel window (host mappings serve it), so this serves
  // interpreted kernel code.
  if (address >= VMALLOC_START && address < VMALLOC_END) return vmalloc_fault(regs, address);

  if (tsk->pagefault_disabled || preempt_count() || !mm) goto bad_area_nosemaphore;
  {
    unsigned flags = FLT_MAY_RETRY | FLT_KILLABLE;
    if (user_mode(regs)) flags |= FLT_USER;
  retry:
    down_read(&mm->mmap_sem);
    vm_area_struct* vma = find_vma(mm, address);
    if (!vma) goto bad_area;
    if (vma->start > address) {
      if (!(vma->flags & VM_GROWSDOWN) || expand_stack(vma, address)) goto bad_area;
    }
    si_code = SEGV_ACCERR;
    if (write) {
      if (!(vma->flags & VM_WRITE)) goto bad_area;
      flags |= FLT_WRITE;
    } else {
      // An instruction fetch faults at the exception PC, which for an instruction in a
      // delay slot is EPC + 4: a fetch must find execute there, and only the fetch itself
      // may read an area without read.
      const bool fetch = address == exception_pc(regs);
      if (fetch && !(vma->flags & VM_EXEC)) goto bad_area;
      if (!(vma->flags & VM_READ) && !fetch) goto bad_area;
    }
    int fault = handle_mm_fault(vma, address, flags);
    if ((fault & FR_RETRY) && fatal_signal_pending(tsk)) return;
    if (unlikely(fault & FR_ERROR)) {
      if (fault & FR_OOM) goto out_of_memory;
      if (fault & FR_SIGSEGV) goto bad_area;
      if (fault & FR_SIGBUS) goto do_sigbus;
      BUG();
    }
    if (flags & FLT_MAY_RETRY) {
      if (fault & FR_MAJOR) tsk->maj_flt++;
      else tsk->min_flt++;
      if (fault & FR_RETRY) {
        // The fault path released the map lock.
        flags = (flags & ~FLT_MAY_RETRY) | FLT_RETRIED;
        goto retry;
      }
    }
    up_read(&mm->mmap_sem);
    return;
  }

bad_area:
  up_read(&mm->mmap_sem);
bad_area_nosemaphore:
  if (user_mode(regs)) {
    tsk->thread.cp0_badvaddr = static_cast<u32>(address);
    tsk->thread.error_code = static_cast<u32>(write);
    report_user_fault(tsk, regs, write, address);
    tsk->thread.trap_nr = (regs->cp0_cause >> 2) & 0x1F;
    siginfo info{SIGSEGV, si_code, 0, reinterpret_cast<void*>(address)};
    force_sig_info(SIGSEGV, &info, tsk);
    return;
  }
  return no_context(regs, address);

out_of_memory:
  up_read(&mm->mmap_sem);
  if (!user_mode(regs)) return no_context(regs, address);
  pagefault_out_of_memory();
  return;

do_sigbus:
  up_read(&mm->mmap_sem);
  if (!user_mode(regs)) return no_context(regs, address);
  {
    tsk->thread.trap_nr = (regs->cp0_cause >> 2) & 0x1F;
    tsk->thread.cp0_badvaddr = static_cast<u32>(address);
    siginfo info{SIGBUS, BUS_ADRERR, 0, reinterpret_cast<void*>(address)};
    force_sig_info(SIGBUS, &info, tsk);
  }
}

void do_page_fault(pt_regs* regs, unsigned long write, unsigned long address) {
  __do_page_fault(regs, write, address);
}

}  // namespace krevo
