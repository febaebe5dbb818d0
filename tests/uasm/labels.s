# Branches to labels as the micro-assembler test emits them, forward and backward,
# through every branch-to-label form (assembled for cnMIPS, which has bbit0/bbit1).
	.set	noreorder
	.set	noat
	.text
	addiu	$4, $4, 1
back:
	lw	$2, 0($4)
	bnez	$2, fwd
	nop
	beq	$4, $5, back
	addiu	$4, $4, 4
	b	back
	nop
	beqz	$8, fwd
	nop
	beqzl	$3, fwd
	nop
	bltz	$3, back
	nop
	bgez	$3, fwd
	nop
	bgezl	$3, back
	nop
	bne	$6, $7, fwd
	nop
	bbit0	$2, 3, back
	nop
	bbit1	$26, 31, fwd
	nop
fwd:
	jr	$31
	nop
