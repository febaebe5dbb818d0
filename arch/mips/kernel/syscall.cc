// The MIPS-specific system calls.
#include <krevo/binfmts.h>
#include <krevo/errno.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>

#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/stackframe.h"
#include "asm/syscall.h"
#include "asm/uaccess.h"

namespace krevo {

long sys_set_thread_area(unsigned long addr) {
  current_thread_info()->tp_value = static_cast<u32>(addr);
  if (cpu_has_userlocal()) write_c0(CP0_CONTEXT, 2, static_cast<u32>(addr));  // UserLocal
  return 0;
}

long sys_cachectl(unsigned long, int, int) { return -ENOSYS; }

long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, long offset) {
  if (offset & ~PAGE_MASK) return -EINVAL;
  return sys_mmap_pgoff(addr, len, prot, flags, fd, static_cast<unsigned long>(offset >> PAGE_SHIFT));
}

long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff) {
  return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

long sysm_pipe(pt_regs* regs) {
  int fd[2];
  int err = do_pipe_flags(fd, 0);
  if (err) return err;
  regs->regs[3] = static_cast<u32>(fd[1]);
  return fd[0];
}

long __sys_fork(pt_regs* regs) {
  save_static(regs);
  return sys_fork();
}

namespace {

// A new program's frame is complete: a successful exec returns in full through it.
template <auto Fn>
long exec_entry(pt_regs* regs) {
  long r = detail::syscall_caller<Fn>::entry(regs);
  if (r) return r;
  syscall_set_return_value(regs, 0);
  syscall_return_frame(regs);
  return 0;
}

}  // namespace

long __sys_execve(pt_regs* regs) { return exec_entry<sys_execve>(regs); }
long __sys_execveat(pt_regs* regs) { return exec_entry<sys_execveat>(regs); }

long __sys_clone(pt_regs* regs) {
  save_static(regs);
  return detail::syscall_caller<sys_clone>::entry(regs);
}

namespace {

// Replaces the user word at addr by value; the old word, or -EFAULT. The word is
// exchanged in one atomic step where the processor's translation reaches it now; where
// it does not, a checked load lets the fault path map it (or fails), and the exchange is
// tried again, as a load-linked/store-conditional loop would be.
long atomic_set(u32 addr, u32 value, u32* old) {
  for (;;) {
    u32 phys;
    if (hw_translate(addr, true, &phys) && phys_is_direct_ram(phys)) {
      *old = __atomic_exchange_n(static_cast<u32*>(__va(phys)), value, __ATOMIC_SEQ_CST);
      hw_icache_invalidate(addr, 4);
      return 0;
    }
    u32 probe;
    if (__copy_from_user(&probe, reinterpret_cast<const void __user*>(static_cast<uintptr_t>(addr)), 4) ||
        __copy_to_user(reinterpret_cast<void __user*>(static_cast<uintptr_t>(addr)), &probe, 4))
      return -EFAULT;
  }
}

}  // namespace

long sys_sysmips(pt_regs* regs) {
  long cmd = static_cast<s32>(syscall_arg(regs, 0));
  u32 arg1 = syscall_arg(regs, 1), arg2 = syscall_arg(regs, 2);
  switch (cmd) {
    case MIPS_FIXADE: {
      if (arg1 > 3) return -EINVAL;
      thread_info* ti = current_thread_info();
      if (arg1 & 1)
        set_ti_thread_flag(ti, TIF_FIXADE);
      else
        clear_ti_thread_flag(ti, TIF_FIXADE);
      if (arg1 & 2)
        set_ti_thread_flag(ti, TIF_LOGADE);
      else
        clear_ti_thread_flag(ti, TIF_LOGADE);
      return 0;
    }
    case MIPS_ATOMIC_SET: {
      if ((arg1 & 3) || !access_ok(VERIFY_WRITE, reinterpret_cast<void __user*>(static_cast<uintptr_t>(arg1)), 4))
        return -EINVAL;
      u32 old;
      long err = atomic_set(arg1, arg2, &old);
      if (err) return err;
      regs->regs[2] = old;
      regs->regs[7] = 0;
      syscall_return_direct(regs);
      return 0;
    }
    case FLUSH_CACHE:
      __flush_cache_all();
      return 0;
    default:
      return -EINVAL;
  }
}

}  // namespace krevo
