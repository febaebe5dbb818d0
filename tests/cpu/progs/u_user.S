// User-mode entries for the exception and translation checks; each ends by exiting
// (syscall 4001 with the status in a0) or by faulting.
  .set noreorder
  .set noat
#define EXIT li $v0, 4001; syscall
#define E(name, ...) .globl name; name: __VA_ARGS__; EXIT;
  .section .text.start, "ax"
  .globl __start
__start:
  EXIT
  .text
E(u_mfc0, mfc0 $t0, $12)
E(u_cache, cache 0x10, 0($0))
E(u_eret, eret)
E(u_wait, wait)
E(u_tlbwi, tlbwi)
E(u_di, di)
E(u_kseg, lw $t0, 0($a0))
E(u_cop1, .word 0x44800000)
E(u_rdhwr, .word 0x7c03e83b)
E(u_load, lw $a0, 0($a0))
E(u_jump, jr $a0; nop)
E(u_spin, 1: b 1b; addiu $t0, $t0, 1)
E(u_llsc, ll $t0, 0($a0); addiu $t0, $t0, 1; sc $t0, 0($a0); move $a0, $t0)
E(u_ll_syscall_sc, ll $t0, 0($a0); li $v0, 4020; syscall; addiu $t0, $t0, 1; sc $t0, 0($a0); move $a0, $t0)
