# Misaligned loads and stores and a first FP instruction of the emulation tests. s0 is an aligned user buffer; each
# entry ends with a break, which ends the run.
  .set noreorder
  .set noat
  .section .text.start, "ax"
  .globl __start
__start:
  break 1
  .text
# A misaligned word load, as a task that has not asked for emulation makes it.
  .globl u_lw
u_lw:
  lw    $t0, 1($s0)
  break 1
# Where the test's address-error handler sends a task that got a signal.
  .globl u_signalled
u_signalled:
  break 2
# sysmips(7, 1, 0) turns emulation on; then every kind of access, the last in the delay
# slot of a jal.
  .globl u_emulated
u_emulated:
  li    $v0, 4149
  li    $a0, 7
  li    $a1, 1
  li    $a2, 0
  syscall
  lh    $t0, 1($s0)
  lhu   $t1, 1($s0)
  lw    $t2, 5($s0)
  sh    $s1, 17($s0)
  sw    $s2, 22($s0)
  .globl u_jal
u_jal:
  jal   u_jal_target
  lw    $t4, 9($s0)
  break 3
  .globl u_jal_target
u_jal_target:
  break 1
# A task's first FP instruction.
  .globl u_fp_first
u_fp_first:
  mfc1  $t0, $f2
  break 1
