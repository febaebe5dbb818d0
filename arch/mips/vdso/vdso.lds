/* The vDSO image: one read-only, executable segment from offset 0, the signal-return
   trampolines at 0x540, the kernel pads the image to whole pages. */
PHDRS {
  text PT_LOAD FLAGS(5) FILEHDR PHDRS;
  dynamic PT_DYNAMIC FLAGS(4);
}
SECTIONS {
  . = SIZEOF_HEADERS;
  .hash : { *(.hash) } :text
  .gnu.hash : { *(.gnu.hash) } :text
  .dynsym : { *(.dynsym) } :text
  .dynstr : { *(.dynstr) } :text
  .gnu.version : { *(.gnu.version) } :text
  .gnu.version_d : { *(.gnu.version_d) } :text
  .dynamic : { *(.dynamic) } :text :dynamic
  .rodata : { *(.rodata*) } :text
  .got : { *(.got) } :text
  . = 0x540;
  .sigreturn : { *(.sigreturn) } :text
  .text : { *(.text*) } :text
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.note*) *(.data*) *(.bss*) }
}
VERSION {
  LINUX_2.6 {
    global:
      __vdso_clock_gettime;
      __vdso_gettimeofday;
    local: *;
  };
}
