# copy_page as generated for a processor without prefetch or create-dirty-exclusive
# operations and a 32-bit ISA (the BMIPS4380).
	.set	noreorder
	.set	noat
	.text
	addiu	$a2, $a0, 4096
1:	lw	$t0, 0($a1)
	lw	$t1, 4($a1)
	lw	$t2, 8($a1)
	lw	$t3, 12($a1)
	sw	$t0, 0($a0)
	sw	$t1, 4($a0)
	sw	$t2, 8($a0)
	sw	$t3, 12($a0)
	addiu	$a1, $a1, 32
	addiu	$a0, $a0, 32
	lw	$t0, -16($a1)
	lw	$t1, -12($a1)
	lw	$t2, -8($a1)
	lw	$t3, -4($a1)
	sw	$t0, -16($a0)
	sw	$t1, -12($a0)
	sw	$t2, -8($a0)
	bne	$a2, $a0, 1b
	sw	$t3, -4($a0)
	jr	$ra
	nop
