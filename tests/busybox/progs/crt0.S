// Start of the process tests' C programs: on the stack exec made, prog_main(argc, argv),
// then exit_group with its result.
  .set noreorder
  .section .text.start, "ax"
  .globl __start
__start:
  lw $a0, 0($sp)
  addiu $a1, $sp, 4
  addiu $sp, $sp, -32
  jal prog_main
  nop
  move $a0, $v0
  li $v0, 4246
  syscall
  break 1
  nop
