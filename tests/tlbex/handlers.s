# The TLB exception handlers as the processor records of the variant header (prepended
# at build time) choose them: each routine at its own 512-byte slot, zeros behind it.
# Addresses named by the routines: pgd_current 0xE012C450, handler_reg_save 0xE0345600,
# the shared TLB lock 0xE0355680, the read and write slow paths 0xE0401000 and
# 0xE0401040.
	.set noreorder
	.set noat
	.text

	.macro conv r
	.if FILL
	rotr \r, \r, 6
	.else
	srl \r, \r, 4
	rotr \r, \r, 2
	.endif
	.endm

	# Spins until the shared TLB lock at 0xE0355680 is taken.
	.macro lock tmp, ptr
	lui \ptr, 0xe035
11:	ll \tmp, 0x5680(\ptr)
	bnez \tmp, 11b
	addiu \tmp, $0, 1
	sc \tmp, 0x5680(\ptr)
	beqz \tmp, 11b
	nop
	.endm

	.macro unlock tmp
	lui \tmp, 0xe035
	sw $0, 0x5680(\tmp)
	.endm

	.macro tlbw_prefix
	.if R6
	ehb
	.endif
	.if R4KC
	nop
	.endif
	.endm

	# The address of the faulting address's directory entry in ptr.
	.macro pgd_entry tmp, ptr
	.if KS == 2
	mfc0 \ptr, $31, 3
	mfc0 \tmp, $8
	.else
	mfc0 \ptr, $4
	lui \tmp, 0xe013
	srl \ptr, \ptr, 23
	addu \ptr, \tmp, \ptr
	mfc0 \tmp, $8
	lw \ptr, -15280(\ptr)
	.endif
	srl \tmp, \tmp, 22
	sll \tmp, \tmp, 2
	addu \ptr, \ptr, \tmp
	.endm

	.macro save
	.if KS
	mtc0 $1, $31, 2
	.else
	.if SMP
	mfc0 $k0, $4
	srl $k0, $k0, 25
	sll $k0, $k0, 6
	lui $k1, 0xe034
	addiu $k1, $k1, 0x5600
	addu $k0, $k0, $k1
	.else
	lui $k0, 0xe034
	addiu $k0, $k0, 0x5600
	.endif
	sw $1, 0($k0)
	sw $2, 4($k0)
	.endif
	.endm

	.macro restore
	.if KS
	mfc0 $1, $31, 2
	.else
	lw $1, 0($k0)
	lw $2, 4($k0)
	.endif
	.endm

	.macro head w1, w2, w3
	save
	pgd_entry \w1, \w2
	mfc0 \w1, $8
	lw \w2, 0(\w2)
	srl \w1, \w1, 10
	andi \w1, \w1, 0xffc
	addu \w2, \w2, \w1
	.if SHTLB
	lock \w1, \w3
	.endif
10:	ll \w1, 0(\w2)
	.if R4KC == 0
	tlbp
	.if HTW + SHTLB
	ehb
	mfc0 \w3, $0
	bltz \w3, 20f
	nop
	.endif
	.endif
	.endm

	.macro tail w1, w2, w3
	ori \w2, \w2, 4
	xori \w2, \w2, 4
	lw \w1, 0(\w2)
	lw \w2, 4(\w2)
	conv \w1
	mtc0 \w1, $2
	conv \w2
	mtc0 \w2, $3
	tlbw_prefix
	tlbwi
20:
	.if SHTLB
	unlock \w3
	.endif
	restore
	eret
	.endm

	.macro update w1, w2, w3, bits
	ori \w1, \w1, \bits
	sc \w1, 0(\w2)
	beqz \w1, 10b
	nop
	tail \w1, \w2, \w3
	.endm

	.macro slow w3, target
30:
	.if SHTLB
	unlock \w3
	.endif
	restore
	j \target
	nop
	.endm

	.macro load w1, w2, w3
	head \w1, \w2, \w3
	andi \w3, \w1, 1
	beqz \w3, 30f
	.if R4KC
	tlbp
	.endif
	.if RIXIEX == 0
	andi \w3, \w1, 0x80
	beqz \w3, 40f
	nop
	tlbr
	ehb
	andi \w3, \w2, 4
	beq \w3, $0, 50f
	mfc0 \w3, $2
	mfc0 \w3, $3
50:	andi \w3, \w3, 2
	bnez \w3, 30f
	nop
40:
	.endif
	update \w1, \w2, \w3, 0x84
	slow \w3, 0x0401000
	.endm

	.macro store w1, w2, w3
	head \w1, \w2, \w3
	andi \w3, \w1, 3
	xori \w3, \w3, 3
	bnez \w3, 30f
	nop
	.if R4KC
	tlbp
	.endif
	update \w1, \w2, \w3, 0x18c
	slow \w3, 0x0401040
	.endm

	.macro modify w1, w2, w3
	head \w1, \w2, \w3
	srl \w3, \w1, 1
	andi \w3, \w3, 1
	beqz \w3, 30f
	.if R4KC
	tlbp
	.endif
	update \w1, \w2, \w3, 0x18c
	slow \w3, 0x0401040
	.endm

	.macro handler kind
	.if KS
	\kind $k0, $k1, $1
	.else
	\kind $k1, $1, $2
	.endif
	.endm

# The directory set-up routine.
	mfc0 $5, $4
	srl $5, $5, 23
	lui $6, 0xe013
	addu $6, $6, $5
	sw $4, -15280($6)
	jr $31
	.if KS == 2
	mtc0 $4, $31, 3
	.else
	nop
	.endif

# The refill handler.
	.org 512
	pgd_entry $k0, $k1
	mfc0 $k0, $4
	lw $k1, 0($k1)
	srl $k0, $k0, 1
	andi $k0, $k0, 0xff8
	addu $k1, $k1, $k0
	lw $k0, 0($k1)
	lw $k1, 4($k1)
	conv $k0
	mtc0 $k0, $2
	conv $k1
	mtc0 $k1, $3
	.if SHTLB
	# Under the lock: no write when the other thread loaded the pair meanwhile.
	lock $k1, $k0
	tlbp
	ehb
	mfc0 $k1, $0
	bgez $k1, 21f
	nop
	tlbw_prefix
	tlbwr
21:	unlock $k0
	.else
	tlbw_prefix
	tlbwr
	.endif
	eret

	.org 1024
	handler load
	.org 1536
	handler store
	.org 2048
	handler modify
	.org 2560
