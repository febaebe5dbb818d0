// Start of the FP test programs: a stack, prog_main, then a break that ends the run. A
// task that was sent a signal is resumed at u_signalled, whose break ends the run too.
  .set noreorder
  .section .text.start, "ax"
  .globl __start
__start:
  la $sp, stack_top
  jal prog_main
  nop
  break 1
  .globl u_signalled
u_signalled:
  break 2
  .bss
  .align 4
  .space 65536
stack_top:
