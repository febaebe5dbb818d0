# User side of the register-set tests: a first FP use (reading FCSR), and a handler for
# the SIGILL it gets while FP instructions are not emulated. Each ends with a break.
  .set noreorder
  .set noat
  .section .text.start, "ax"
  .globl __start
__start:
  break 1
  .text
  .globl u_fp
u_fp:
  cfc1  $t0, $31
  break 1
  .globl h_ill
h_ill:
  break 2
# One system call with the registers as given.
  .globl u_syscall
u_syscall:
  syscall
  break 1
