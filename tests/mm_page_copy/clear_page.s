# clear_page as generated for a processor without prefetch or create-dirty-exclusive
# operations and a 32-bit ISA (the BMIPS4380).
	.set	noreorder
	.set	noat
	.text
	addiu	$a2, $a0, 4096
1:	sw	$zero, 0($a0)
	sw	$zero, 4($a0)
	sw	$zero, 8($a0)
	sw	$zero, 12($a0)
	addiu	$a0, $a0, 32
	sw	$zero, -16($a0)
	sw	$zero, -12($a0)
	sw	$zero, -8($a0)
	bne	$a0, $a2, 1b
	sw	$zero, -4($a0)
	jr	$ra
	nop
