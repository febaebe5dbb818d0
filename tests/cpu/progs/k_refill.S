// A TLB refill handler in the form the kernel generates it: the faulting pair's two
// page-table entries through pgd_current and the directory, converted to EntryLo form
// (srl 4, rotr 2) and written at a random index.
  .set noreorder
  .text
  .globl refill_handler, refill_end
refill_handler:
  mfc0  $k1, $4            # Context
  lui   $k0, %hi(pgd_current)
  srl   $k1, $k1, 23       # CPU x 4
  addu  $k1, $k0, $k1
  mfc0  $k0, $8            # BadVAddr
  lw    $k1, %lo(pgd_current)($k1)
  srl   $k0, $k0, 22
  sll   $k0, $k0, 2
  addu  $k1, $k1, $k0
  mfc0  $k0, $4
  lw    $k1, 0($k1)
  srl   $k0, $k0, 1
  andi  $k0, $k0, 0xff8
  addu  $k1, $k1, $k0
  lw    $k0, 0($k1)
  lw    $k1, 4($k1)
  srl   $k0, $k0, 4
  rotr  $k0, $k0, 2
  mtc0  $k0, $2            # EntryLo0
  srl   $k1, $k1, 4
  rotr  $k1, $k1, 2
  mtc0  $k1, $3            # EntryLo1
  tlbwr
  eret
refill_end:

  .data
  .globl pgd_current
pgd_current:
  .word 0, 0
