# Hand-placed relocations: two HI16s completed by one LO16, and the compact branches of
# the release-6 instruction set out of the section.
	.text
	.set noreorder
	.globl asm_entry
asm_entry:
	lui $t0, %hi(ext_data + 0x7ff8)
	lui $t1, %hi(ext_data + 0x7ff8)
	addiu $t0, $t0, %lo(ext_data + 0x7ff8)
	bc ext_fn
	beqzc $a0, ext_branch
	bnezc $a1, ext_fn
	balc ext_branch
	jrc $ra
