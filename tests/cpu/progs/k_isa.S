// Instruction snippets for the interpreter's table of cases: each takes a0-a2, leaves
// its result in v0 and returns. Branch snippets start with v0 = 0 and add 1 in the delay
// slot and 10 on the fall-through path, so v0 tells taken (1), not taken (11) and, for
// the likely forms, not taken with the slot skipped (10).
  .set noreorder
  .set noat
#define S(name, ...) .globl name; name: __VA_ARGS__; jr $ra; nop;
#define R3(op) S(t_##op, op $v0, $a0, $a1)
  .text
R3(addu) R3(subu) R3(and) R3(or) R3(xor) R3(nor) R3(slt) R3(sltu)
R3(add) R3(sub) R3(mul)
S(t_sllv, sllv $v0, $a0, $a1)
S(t_srlv, srlv $v0, $a0, $a1)
S(t_srav, srav $v0, $a0, $a1)
S(t_rotrv, rotrv $v0, $a0, $a1)
S(t_sll7, sll $v0, $a0, 7)
S(t_srl7, srl $v0, $a0, 7)
S(t_sra7, sra $v0, $a0, 7)
S(t_rotr7, rotr $v0, $a0, 7)
S(t_movz, move $v0, $a2; movz $v0, $a0, $a1)
S(t_movn, move $v0, $a2; movn $v0, $a0, $a1)
S(t_clz, clz $v0, $a0)
S(t_clo, clo $v0, $a0)
S(t_seb, seb $v0, $a0)
S(t_seh, seh $v0, $a0)
S(t_wsbh, wsbh $v0, $a0)
S(t_ext, ext $v0, $a0, 5, 9)
S(t_ext32, ext $v0, $a0, 0, 32)
S(t_ins, move $v0, $a1; ins $v0, $a0, 4, 12)
S(t_addiu, addiu $v0, $a0, -3)
S(t_addi, addi $v0, $a0, 0x7fff)
S(t_slti, slti $v0, $a0, -5)
S(t_sltiu, sltiu $v0, $a0, -5)
S(t_andi, andi $v0, $a0, 0xf0f0)
S(t_ori, ori $v0, $a0, 0xf0f0)
S(t_xori, xori $v0, $a0, 0xf0f0)
S(t_lui, lui $v0, 0x8123)
S(t_r0, addu $0, $a0, $a1; lw $0, 0($a2); move $v0, $0)
// HI and LO.
S(t_mult_lo, mult $a0, $a1; mflo $v0)
S(t_mult_hi, mult $a0, $a1; mfhi $v0)
S(t_multu_lo, multu $a0, $a1; mflo $v0)
S(t_multu_hi, multu $a0, $a1; mfhi $v0)
S(t_div_lo, div $0, $a0, $a1; mflo $v0)
S(t_div_hi, div $0, $a0, $a1; mfhi $v0)
S(t_divu_lo, divu $0, $a0, $a1; mflo $v0)
S(t_divu_hi, divu $0, $a0, $a1; mfhi $v0)
S(t_madd_lo, mtlo $a2; mthi $a2; madd $a0, $a1; mflo $v0)
S(t_madd_hi, mtlo $a2; mthi $a2; madd $a0, $a1; mfhi $v0)
S(t_maddu_hi, mtlo $a2; mthi $a2; maddu $a0, $a1; mfhi $v0)
S(t_msub_lo, mtlo $a2; mthi $a2; msub $a0, $a1; mflo $v0)
S(t_msub_hi, mtlo $a2; mthi $a2; msub $a0, $a1; mfhi $v0)
S(t_msubu_hi, mtlo $a2; mthi $a2; msubu $a0, $a1; mfhi $v0)
// Memory: a2 points at a buffer, a0 is an offset.
S(t_lb, addu $t0, $a2, $a0; lb $v0, 0($t0))
S(t_lbu, addu $t0, $a2, $a0; lbu $v0, 0($t0))
S(t_lh, addu $t0, $a2, $a0; lh $v0, 0($t0))
S(t_lhu, addu $t0, $a2, $a0; lhu $v0, 0($t0))
S(t_lw, addu $t0, $a2, $a0; lw $v0, 0($t0))
S(t_ulw, addu $t0, $a2, $a0; move $v0, $a1; lwr $v0, 0($t0); lwl $v0, 3($t0))
S(t_lwl, addu $t0, $a2, $a0; move $v0, $a1; lwl $v0, 0($t0))
S(t_lwr, addu $t0, $a2, $a0; move $v0, $a1; lwr $v0, 0($t0))
S(t_swl, addu $t0, $a2, $a0; swl $a1, 0($t0); lw $v0, 0($a2))
S(t_swr, addu $t0, $a2, $a0; swr $a1, 0($t0); lw $v0, 0($a2))
S(t_usw, addu $t0, $a2, $a0; swr $a1, 0($t0); swl $a1, 3($t0); lw $v0, 0($a2))
S(t_sb, addu $t0, $a2, $a0; sb $a1, 0($t0); lw $v0, 0($a2))
S(t_sh, addu $t0, $a2, $a0; sh $a1, 0($t0); lw $v0, 0($a2))
// Branches.
#define BR(name, ...) S(t_##name, move $v0, $0; __VA_ARGS__; addiu $v0, $v0, 1; addiu $v0, $v0, 10; 1:)
BR(beq, beq $a0, $a1, 1f) BR(bne, bne $a0, $a1, 1f) BR(blez, blez $a0, 1f)
BR(bgtz, bgtz $a0, 1f) BR(bltz, bltz $a0, 1f) BR(bgez, bgez $a0, 1f)
BR(beql, beql $a0, $a1, 1f) BR(bnel, bnel $a0, $a1, 1f) BR(blezl, blezl $a0, 1f)
BR(bgtzl, bgtzl $a0, 1f) BR(bltzl, bltzl $a0, 1f) BR(bgezl, bgezl $a0, 1f)
// Linking forms: v0 = result + 100 when ra was set to the address after the slot.
#define BRL(name, ...) S(t_##name, move $t9, $ra; move $v0, $0; __VA_ARGS__; addiu $v0, $v0, 1; 2: addiu $v0, $v0, 10; 1: la $t0, 2b; bne $ra, $t0, 3f; nop; addiu $v0, $v0, 100; 3: move $ra, $t9)
BRL(bltzal, bltzal $a0, 1f) BRL(bgezal, bgezal $a0, 1f)
BRL(bltzall, bltzall $a0, 1f) BRL(bgezall, bgezall $a0, 1f)
// For the linking forms the "taken" target is the link check itself.
S(t_jal, move $t9, $ra; move $v0, $0; jal 1f; addiu $v0, $v0, 1; addiu $v0, $v0, 10; 1: la $t0, 1b - 4; bne $ra, $t0, 3f; nop; addiu $v0, $v0, 100; 3: move $ra, $t9)
S(t_jalr, move $t9, $ra; move $v0, $0; la $t1, 1f; jalr $t2, $t1; addiu $v0, $v0, 1; addiu $v0, $v0, 10; 1: la $t0, 1b - 4; bne $t2, $t0, 3f; nop; addiu $v0, $v0, 100; 3: move $ra, $t9)
S(t_jr_slot, move $v0, $0; la $t1, 1f; jr $t1; addiu $v0, $v0, 1; addiu $v0, $v0, 10; 1:)
// The delay slot reads the branch's register after the branch used it.
S(t_slot_order, move $v0, $0; beq $a0, $a1, 1f; move $a0, $0; addiu $v0, $v0, 10; 1: addu $v0, $v0, $a0)
// A loop: sum a1 words from a2.
S(t_sum, move $v0, $0; 1: lw $t0, 0($a2); addiu $a1, $a1, -1; addu $v0, $v0, $t0; bnez $a1, 1b; addiu $a2, $a2, 4)
// Across a page boundary: the branch in the last word of a page, its slot in the next.
  .balign 4096
  .space 4096 - 16
  .globl t_page_slot
t_page_slot:
  move $v0, $0
  la $t1, 1f
  jr $t1
  addiu $v0, $v0, 1      // first word of the next page
  addiu $v0, $v0, 10
1:
  jr $ra
  nop
