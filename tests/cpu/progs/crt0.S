// Start of the user test programs: a stack, prog_main, then the exit system call with
// its result.
  .set noreorder
  .section .text.start, "ax"
  .globl __start
__start:
  la $sp, stack_top
  jal prog_main
  nop
  move $a0, $v0
  li $v0, 4001
  syscall
  break 1
  .bss
  .align 4
  .space 65536
stack_top:
