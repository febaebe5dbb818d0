# The vDSO image: built for the board's processor with the machine's clang and ld.lld as
# a stripped shared object, then carried in the kernel image as page-aligned read-only
# data between vdso_image_start and vdso_image_end.
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(KREVO_MIPS_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
set(_vdso_src ${CMAKE_SOURCE_DIR}/arch/mips/vdso)
set(_vdso_out ${CMAKE_BINARY_DIR}/vdso)
file(MAKE_DIRECTORY ${_vdso_out})
add_custom_command(OUTPUT ${_vdso_out}/vdso.so
  COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mabi=32 -fPIC
          -mabicalls -O2 -fomit-frame-pointer -ffreestanding -fno-builtin -nostdinc -G0
          -c ${_vdso_src}/vdso.c -o ${_vdso_out}/vdso.o
  COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -shared --hash-style=sysv -soname linux-vdso.so.1
          -T ${_vdso_src}/vdso.lds ${_vdso_out}/vdso.o -o ${_vdso_out}/vdso.dbg
  COMMAND ${KREVO_MIPS_OBJCOPY} --strip-all ${_vdso_out}/vdso.dbg ${_vdso_out}/vdso.so
  DEPENDS ${_vdso_src}/vdso.c ${_vdso_src}/vdso.lds VERBATIM)
file(WRITE ${_vdso_out}/vdso_image.S.in
"  .section .rodata.vdso, \"a\"
  .balign 4096
  .globl vdso_image_start
vdso_image_start:
  .incbin \"${_vdso_out}/vdso.so\"
  .balign 4096
  .globl vdso_image_end
vdso_image_end:
  .section .note.GNU-stack, \"\", @progbits
")
configure_file(${_vdso_out}/vdso_image.S.in ${_vdso_out}/vdso_image.S COPYONLY)
set_source_files_properties(${_vdso_out}/vdso_image.S PROPERTIES OBJECT_DEPENDS ${_vdso_out}/vdso.so)
target_sources(krevo_arch PRIVATE ${_vdso_out}/vdso_image.S)
