// User programs for the FP emulator on the board: branches on condition codes whose delay
// slots hold integer instructions (run from delay-slot frames), likely branches, a
// frame's instruction that faults, the break of the frames in ordinary code, an enabled
// exception, and a run of FP instructions. Each ends in break 1; break 3 is never reached.
  .set noreorder
  .set oddspreg
  .text

  .globl u_ds_slots
u_ds_slots:
  li $t0, 1
  ctc1 $t0, $25          # condition code 0 set
  li $t1, 5
  li $t2, 3
  bc1t 1f
  addu $v0, $t1, $t2     # from a frame
  break 3
1:
  bc1t 2f
  subu $v1, $t1, $t2     # the same frame, another instruction
  break 3
2:
  bc1tl 3f
  addu $a0, $v0, $v1     # likely, taken: from a frame
  break 3
3:
  bc1fl 4f
  addu $a1, $v0, $v1     # likely, not taken: skipped
  bc1f 4f
  lwc1 $f2, 0($s0)       # not taken: the next instruction, emulated
  bc1t 5f
  lwc1 $f4, 4($s0)       # taken: emulated from the slot
4:
  break 3
5:
  mfc1 $a2, $f2
  mfc1 $a3, $f4
  break 1

  .globl u_ds_fault
u_ds_fault:
  li $t0, 1
  ctc1 $t0, $25
  bc1t 1f
  lw $v0, 0($s1)         # faults while $s1 is unmapped
  break 3
1:
  addiu $v0, $v0, 1
  break 1

  .globl u_ds_second
u_ds_second:
  li $t0, 1
  ctc1 $t0, $25
  li $t1, 40
  bc1t 1f
  addiu $v0, $t1, 2
  break 3
1:
  addiu $v0, $v0, 100
  break 1

  .globl u_brk514
u_brk514:
  break 514

  .globl u_fpe
u_fpe:
  li $t0, 0x400          # divide-by-zero enabled
  ctc1 $t0, $31
  mtc1 $zero, $f2
  lui $t1, 0x3f80        # 1.0f
  mtc1 $t1, $f4
  div.s $f6, $f4, $f2
  break 1

  .globl u_run
u_run:
  lui $t0, 0x3f80
  mtc1 $t0, $f0
  mtc1 $t0, $f1
  add.s $f2, $f0, $f1
  mul.s $f3, $f2, $f2
  sub.s $f3, $f3, $f0
  cvt.d.s $f4, $f3
  sqrt.d $f6, $f4
  add.d $f6, $f6, $f6
  c.lt.d $f4, $f6
  cvt.s.d $f8, $f6
  mfc1 $v0, $f8
  cfc1 $v1, $31
  break 1

  .globl u_signalled
u_signalled:
  break 2
