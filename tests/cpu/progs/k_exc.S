// Kernel-mode snippets that raise exceptions, for the exception-entry checks.
  .set noreorder
  .set noat
#define S(name, ...) .globl name; name: __VA_ARGS__; jr $ra; nop;
  .text
S(e_add, add $v0, $a0, $a1)
S(e_addi, addi $v0, $a0, 1)
S(e_sub, sub $v0, $a0, $a1)
S(e_teq, teq $a0, $a1, 7)
S(e_tne, tne $a0, $a1)
S(e_tge, tge $a0, $a1)
S(e_tltu, tltu $a0, $a1)
S(e_tgei, tgei $a0, 5)
S(e_teqi, teqi $a0, 5)
S(e_break, break 12)
S(e_syscall, syscall)
S(e_daddu, .word 0x0085102d)
S(e_rdhwr, .word 0x7c03e83b)
S(e_mtc1, .word 0x44800000)
S(e_lwc1, .word 0xc4800000)
S(e_movf, .word 0x00801001)
S(e_cop2, .word 0x48000000)
S(e_lw_odd, lw $v0, 1($a0))
S(e_sh_odd, sh $a0, 1($a2))
S(e_lw_bus, lw $v0, 0($a0))
// Faults in a delay slot report the branch, with Cause.BD.
  .globl e_slot_taken, e_slot_taken_br
e_slot_taken:
e_slot_taken_br:
  beq $0, $0, 1f
  lw $v0, 2($a2)
1:jr $ra
  nop
  .globl e_slot_untaken, e_slot_untaken_br
e_slot_untaken:
e_slot_untaken_br:
  bne $0, $0, 1f
  lw $v0, 2($a2)
1:jr $ra
  nop
  .globl e_slot_jr, e_slot_jr_br
e_slot_jr:
  move $t9, $ra
e_slot_jr_br:
  jr $t9
  break 3
// A fetch from a misaligned target.
S(e_jr_odd, jr $a0; nop)
// A native gate in the middle of MIPS code: jal to it, the gate returns to ra.
  .globl g_call
g_call:
  move $t9, $ra
  jal 0x80000f00
  addiu $a0, $a0, 1
  addiu $v0, $v0, 5
  jr $t9
  nop
// ll/sc with something in between: the gate at 0x80000f00 runs between the two.
  .globl g_llsc
g_llsc:
  move $t9, $ra
  ll $t0, 0($a2)
  jal 0x80000f00
  addiu $t0, $t0, 1
  sc $t0, 0($a2)
  move $v0, $t0
  jr $t9
  nop
// ll, an exception and its eret, then sc.
  .globl g_llsc_eret
g_llsc_eret:
  ll $t0, 0($a2)
  syscall
  addiu $t0, $t0, 1
  sc $t0, 0($a2)
  move $v0, $t0
  jr $ra
  nop
// Self-modifying code: the word at 1: is replaced by a0 before it runs.
  .globl g_selfmod
g_selfmod:
  la $t0, 1f
  sw $a0, 0($t0)
  move $v0, $0
1:addiu $v0, $v0, 1
  jr $ra
  nop
// A routine native code rewrites between calls.
  .globl g_patch
g_patch:
  li $v0, 1
  jr $ra
  nop
