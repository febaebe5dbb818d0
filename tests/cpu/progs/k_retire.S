// Kernel-mode sequences whose instruction counts are known, one for each way the
// interpreter leaves a run of straight-line code. The count after each label is the
// number of instructions that complete when the sequence is called (its final jr and
// delay slot included); an instruction that raises an exception does not complete.
  .set noreorder
  .set noat
  .text

// 10: nothing but arithmetic.
  .globl r_plain
r_plain:
  addiu $v0, $zero, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  jr $ra
  nop

// 5: a move to coprocessor 0 ends the run (the next instruction may run differently).
  .globl r_mtc0
r_mtc0:
  addiu $v0, $zero, 1
  mtc0 $zero, $2          // EntryLo0
  addiu $v0, $v0, 1
  jr $ra
  nop

// 6: ei and di (Status.IM is clear, so no interrupt is taken).
  .globl r_ei
r_ei:
  addiu $v0, $zero, 1
  ei
  addiu $v0, $v0, 1
  di
  jr $ra
  nop

// 5: wait with an interrupt already pending (returns at once).
  .globl r_wait
r_wait:
  addiu $v0, $zero, 1
  wait
  addiu $v0, $v0, 1
  jr $ra
  nop

// 2 + 3 * 3000 + 2 = 9004: a loop that outlasts two budgets.
  .globl r_loop
r_loop:
  addiu $t0, $zero, 3000
  addiu $v0, $zero, 0
1:addiu $t0, $t0, -1
  bnez $t0, 1b
  addiu $v0, $v0, 1
  jr $ra
  nop

// 4 + 4 (the handler below) = 8: the syscall itself does not complete.
  .globl r_syscall
r_syscall:
  addiu $v0, $zero, 1
  syscall
  addiu $v0, $v0, 1
  jr $ra
  nop

// A general-exception handler to copy to EBase + 0x180: steps over the instruction
// that raised the exception (4 instructions).
  .globl r_skip_handler, r_skip_handler_end
r_skip_handler:
  mfc0 $k0, $14
  addiu $k0, $k0, 4
  mtc0 $k0, $14
  eret
r_skip_handler_end:

// An interrupt handler to copy to EBase + 0x180 for a native interrupt: clears the
// software interrupt and returns (3 instructions).
  .globl r_irq_handler, r_irq_handler_end
r_irq_handler:
  mtc0 $zero, $13
  nop
  eret
r_irq_handler_end:

// The same, ending in a native gate at 0x80000f80 that makes the eret (3 instructions
// before the gate).
  .globl r_irq_gate_handler, r_irq_gate_handler_end
r_irq_gate_handler:
  mtc0 $zero, $13
  j 0x80000f80
  nop
r_irq_gate_handler_end:

// 6: a call to a native gate at 0x80000f00 that returns to ra (the gate word is native
// code, not an instruction).
  .globl r_gate
r_gate:
  move $t9, $ra
  jal 0x80000f00
  addiu $a0, $a0, 1
  addiu $v0, $v0, 5
  jr $t9
  nop

// 5: a branch in the last word of a page whose delay slot is the first word of the next.
  .balign 4096
  .space 4096 - 8
  .globl r_cross
r_cross:
  addiu $v0, $zero, 1
  b 1f
  addiu $v0, $v0, 1
1:jr $ra
  nop

// Count read twice with 9 instructions between: the first read and the 9 are 10 cycles,
// plus the second read's own cost; v0 = the difference.
  .globl r_count
r_count:
  mfc0 $t0, $9
  addiu $v0, $zero, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  addiu $v0, $v0, 1
  mfc0 $t1, $9
  subu $v0, $t1, $t0
  jr $ra
  nop
