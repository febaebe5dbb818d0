# User-mode entries of the entry tests. The test sets the registers; each entry ends
# with a break, which the test's breakpoint handler takes as the end of the run.
  .set noreorder
  .set noat
  .section .text.start, "ax"
  .globl __start
__start:
  break 1
  .text
# One system call with the registers as given.
  .globl u_syscall
u_syscall:
  syscall
  break 1
# The same after adding 1 to s0-s7 and fp, so the frame shows whether the call saved them.
  .globl u_sregs_syscall
u_sregs_syscall:
  addiu $s0, $s0, 1
  addiu $s1, $s1, 1
  addiu $s2, $s2, 1
  addiu $s3, $s3, 1
  addiu $s4, $s4, 1
  addiu $s5, $s5, 1
  addiu $s6, $s6, 1
  addiu $s7, $s7, 1
  addiu $fp, $fp, 1
  syscall
  break 1
# The TLS value through RDHWR, then the same in a branch delay slot's neighbour.
  .globl u_rdhwr
u_rdhwr:
  .word 0x7c03e83b          # rdhwr v1, $29
  break 1
# Counts t0 down to 0, then stops; an interrupt may come in between.
  .globl u_spin
u_spin:
1:
  bnez  $t0, 1b
  addiu $t0, $t0, -1
  break 1
# A null system call, a0 times (the benchmark's round trip).
  .globl u_getpid_loop
u_getpid_loop:
  move  $s0, $a0
2:
  li    $v0, 4020
  syscall
  addiu $s0, $s0, -1
  bnez  $s0, 2b
  nop
  break 1
# RDHWR a0 times (the benchmark's fast path).
  .globl u_rdhwr_loop
u_rdhwr_loop:
  move  $s0, $a0
3:
  .word 0x7c03e83b          # rdhwr v1, $29
  addiu $s0, $s0, -1
  bnez  $s0, 3b
  nop
  break 1
