# User side of the signal-frame tests. The test sets the registers; each entry ends with
# a break, which the test's breakpoint handler takes as the end of the run. Handlers
# return through ra, into the vDSO's sigreturn trampolines.
  .set noreorder
  .set noat
  .section .text.start, "ax"
  .globl __start
__start:
  break 1
  .text

# A read (system call 4003) with the registers as given.
  .globl u_read
u_read:
  li    $v0, 4003
  syscall
  break 1

# A signal return with the stack pointer in a0: the frame the call finds there.
  .globl u_sigreturn
u_sigreturn:
  move  $sp, $a0
  li    $v0, 4119
  syscall
  break 1
  .globl u_rt_sigreturn
u_rt_sigreturn:
  move  $sp, $a0
  li    $v0, 4193
  syscall
  break 1

# A handler that records how it was entered and what its frame holds, and changes the
# frame as the record asks:
#   rec + 0   entries          rec + 4   a0       rec + 8   a1      rec + 12  a2
#   rec + 16  t9               rec + 20  ra       rec + 24  sp      rec + 28  sc_pc
#   rec + 32  (in) offset of the sigcontext from a2 (0 classic, 24 real-time)
#   rec + 36  saved s0         rec + 40  used-math word
#   rec + 44  (in) a new saved s1 when non-zero
#   rec + 48  (in) a new used-math word when non-zero
#   rec + 52  (in) a new FCSR when non-zero
#   rec + 56  (in) an extended-context magic after the mask when non-zero
#   rec + 60  siginfo number   rec + 64  siginfo code (real-time frames)
#   rec + 68  uc_stack flags   rec + 72  saved FP slot 0, low word
#   rec + 76  the frame's mask, first word
# The saved Status is overwritten with ones each time.
  .globl h_record
h_record:
  lui   $t0, %hi(rec)
  addiu $t0, $t0, %lo(rec)
  lw    $t1, 0($t0)
  addiu $t1, $t1, 1
  sw    $t1, 0($t0)
  sw    $a0, 4($t0)
  sw    $a1, 8($t0)
  sw    $a2, 12($t0)
  sw    $t9, 16($t0)
  sw    $ra, 20($t0)
  sw    $sp, 24($t0)
  lw    $t2, 32($t0)
  addu  $t2, $a2, $t2          # the sigcontext
  lw    $t3, 8($t2)
  sw    $t3, 28($t0)
  lw    $t3, 144($t2)          # sc_regs[16]
  sw    $t3, 36($t0)
  lw    $t3, 540($t2)
  sw    $t3, 40($t0)
  lw    $t3, 272($t2)
  sw    $t3, 72($t0)
  lw    $t3, 592($t2)          # the mask follows the sigcontext
  sw    $t3, 76($t0)
  beqz  $a1, 1f
  nop
  lw    $t3, 0($a1)
  sw    $t3, 60($t0)
  lw    $t3, 4($a1)
  sw    $t3, 64($t0)
  lw    $t3, 16($a2)           # uc_stack.ss_flags
  sw    $t3, 68($t0)
1:
  li    $t3, -1
  sw    $t3, 4($t2)            # the saved Status
  lw    $t3, 44($t0)
  beqz  $t3, 2f
  nop
  sw    $t3, 152($t2)          # sc_regs[17]
2:
  lw    $t3, 48($t0)
  beqz  $t3, 3f
  nop
  sw    $t3, 540($t2)
3:
  lw    $t3, 52($t0)
  beqz  $t3, 4f
  nop
  sw    $t3, 532($t2)
4:
  lw    $t3, 56($t0)
  beqz  $t3, 5f
  nop
  sw    $t3, 608($t2)
5:
  jr    $ra
  nop

# A handler that only counts its entries (count + 0) and records a0 (count + 4).
  .globl h_count
h_count:
  lui   $t0, %hi(count)
  addiu $t0, $t0, %lo(count)
  lw    $t1, 0($t0)
  addiu $t1, $t1, 1
  sw    $t1, 0($t0)
  sw    $a0, 4($t0)
  jr    $ra
  nop

  .data
  .align 3
  .globl rec
rec:
  .space 128
  .globl count
count:
  .space 16
