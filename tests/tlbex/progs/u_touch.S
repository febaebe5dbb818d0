// Touches user pages through the TLB handlers: loads from a0, a1 and a3, stores t4 to
// a1 (after its load) and t5 to a2, then a load and a store at t6 and a load at t7;
// $1 and $2 hold values the handlers must give back. Ends in a break.
	.set noreorder
	.set noat
	.text
	.globl __start
__start:
	lw	$t0, 0($a0)
	lw	$t1, 0($a1)
	sw	$t4, 0($a1)
	sw	$t5, 0($a2)
	lw	$t2, 0($a3)
	lw	$t3, 0($t6)
	sw	$t5, 0($t6)
	lw	$s0, 0($t7)
	break
	nop

// Loops over `a1` pages from a0, loading one word of each, `a2` times; then a break.
	.globl u_sweep
u_sweep:
	move	$t0, $a2
1:	move	$t1, $a0
	move	$t2, $a1
2:	lw	$t3, 0($t1)
	addiu	$t2, $t2, -1
	bnez	$t2, 2b
	addiu	$t1, $t1, 4096
	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
	break
	nop

// Stores a3 to the first word of each of `a1` pages from a0; then a break.
	.globl u_store_sweep
u_store_sweep:
1:	sw	$a3, 0($a0)
	addiu	$a1, $a1, -1
	bnez	$a1, 1b
	addiu	$a0, $a0, 4096
	break
	nop
