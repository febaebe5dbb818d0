# Access sites of the user-memory routines and of the cache operations on user lines,
# and their exception-table entries.
#
# The hosted kernel makes every access that may fault on user memory through the
# processor's mapped-access call, naming the access by an instruction address. These
# are those addresses: one 4-byte slot per access site, and one per fix-up, in a block
# of kernel text. A slot is a trap (ud2, int3) and is never executed; it only gives the
# site a stable, distinct address in the image that EPC, the exception table and the
# oops report can show. Each site's table entry names its fix-up slot. Sites are laid
# out in ascending order, so this object's table is sorted as it stands.

	.macro SLOT name
	.globl \name
	.type \name, @function
\name:
	.byte 0x0f, 0x0b, 0xcc, 0xcc
	.size \name, 4
	.endm

	.macro SITE name
	.section __ex_table, "aw"
	.p2align 2
	.long \name, \name\()_fixup
	.text
	SLOT \name
	.endm

	.text
	.p2align 4
	.globl __uaccess_sites
__uaccess_sites:
	SITE __copy_user_load
	SITE __copy_user_byte_load
	SITE __copy_user_store
	SITE __copy_user_clear
	SITE __copy_user_inatomic_load
	SITE __copy_user_inatomic_byte_load
	SITE __copy_user_inatomic_store
	SITE __bzero_store
	SITE __strncpy_from_user_load
	SITE __strlen_user_load
	SITE __strnlen_user_load
	SITE __protected_cache_op

	SLOT __copy_user_load_fixup
	SLOT __copy_user_byte_load_fixup
	SLOT __copy_user_store_fixup
	SLOT __copy_user_clear_fixup
	SLOT __copy_user_inatomic_load_fixup
	SLOT __copy_user_inatomic_byte_load_fixup
	SLOT __copy_user_inatomic_store_fixup
	SLOT __bzero_store_fixup
	SLOT __strncpy_from_user_load_fixup
	SLOT __strlen_user_load_fixup
	SLOT __strnlen_user_load_fixup
	SLOT __protected_cache_op_fixup
	.globl __uaccess_sites_end
__uaccess_sites_end:

	.section .note.GNU-stack, "", @progbits
