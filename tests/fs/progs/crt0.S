// Start of the file tests' C programs: a stack, prog_main, then a break with its result
// in a0 (the test ends the run at the break).
  .set noreorder
  .section .text.start, "ax"
  .globl __start
__start:
  la $sp, stack_top
  jal prog_main
  nop
  move $a0, $v0
  break 1
  nop
  .bss
  .align 4
  .space 16384
stack_top:
