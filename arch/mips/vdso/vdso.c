/* The vDSO: code the kernel maps into every process, right after the vDSO data page.
 *
 * Built for the board's processor at build time (not part of the kernel image's native
 * code). The data page's clock mode is 0 on this box (the clock source cannot be read
 * from user mode), so the time functions make the system call.
 *
 * The signal-return trampolines sit at fixed offsets the kernel's signal frames point
 * at: 0x540 returns from an rt frame, 0x548 from a plain one. */

#define NR_gettimeofday 4078
#define NR_clock_gettime 4263

static inline long vdso_syscall2(long nr, long arg0, long arg1) {
  register long v0 __asm__("$2") = nr;
  register long a0 __asm__("$4") = arg0;
  register long a1 __asm__("$5") = arg1;
  register long a3 __asm__("$7");
  __asm__ volatile("syscall"
                   : "+r"(v0), "=r"(a3), "+r"(a0), "+r"(a1)
                   :
                   : "$1", "$3", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
                     "$24", "$25", "hi", "lo", "memory");
  return a3 ? -v0 : v0;
}

struct timespec;
struct timeval;
struct timezone;

int __vdso_clock_gettime(int clock, struct timespec* ts) {
  return (int)vdso_syscall2(NR_clock_gettime, clock, (long)ts);
}

int __vdso_gettimeofday(struct timeval* tv, struct timezone* tz) {
  return (int)vdso_syscall2(NR_gettimeofday, (long)tv, (long)tz);
}

__asm__(
    "  .section .sigreturn, \"ax\", @progbits\n"
    "  .set push\n"
    "  .set noreorder\n"
    "__vdso_rt_sigreturn:\n"
    "  li $2, 4193\n"
    "  syscall\n"
    "__vdso_sigreturn:\n"
    "  li $2, 4119\n"
    "  syscall\n"
    "  .set pop\n");
