/* The built-in initial RAM file system: the build's compressed archive, carried in the
   image between __irf_start and __irf_end, its length in __initramfs_size. */
	.section .rodata.init_ramfs, "a"
	.balign 4
	.globl __irf_start
	.globl __irf_end
	.globl __initramfs_size
__irf_start:
	.incbin KREVO_IRF_FILE
__irf_end:
	.balign 4
__initramfs_size:
	.long __irf_end - __irf_start
	.section .note.GNU-stack, "", @progbits
