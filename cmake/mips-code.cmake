# MIPS code the kernel carries for the board's processor, built at build time with the
# machine's clang and ld.lld and kept in the image as read-only data:
# - the vDSO image, a stripped shared object, page-aligned between vdso_image_start and
#   vdso_image_end;
# - the BMIPS relocated vectors (bmips_reset_nmi_vec, bmips_smp_int_vec), each between
#   its name and <name>_end.
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(KREVO_MIPS_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
set(_mips_out ${CMAKE_BINARY_DIR}/mips-code)
file(MAKE_DIRECTORY ${_mips_out})

set(_vdso_src ${CMAKE_SOURCE_DIR}/arch/mips/vdso)
add_custom_command(OUTPUT ${_mips_out}/vdso.so
  COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mabi=32 -fPIC
          -mabicalls -O2 -fomit-frame-pointer -ffreestanding -fno-builtin -nostdinc -G0
          -c ${_vdso_src}/vdso.c -o ${_mips_out}/vdso.o
  COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -shared --hash-style=sysv -soname linux-vdso.so.1
          -T ${_vdso_src}/vdso.lds ${_mips_out}/vdso.o -o ${_mips_out}/vdso.dbg
  COMMAND ${KREVO_MIPS_OBJCOPY} --strip-all ${_mips_out}/vdso.dbg ${_mips_out}/vdso.so
  DEPENDS ${_vdso_src}/vdso.c ${_vdso_src}/vdso.lds VERBATIM)

set(_vec_src ${CMAKE_SOURCE_DIR}/arch/mips/kernel/smp-bmips-vectors.mips)
file(WRITE ${_mips_out}/bmips-vectors.ld
"SECTIONS {
  .text.bmips_reset_nmi_vec 0x80000000 : { *(.text.bmips_reset_nmi_vec) }
  .text.bmips_smp_int_vec 0x80000380 : { *(.text.bmips_smp_int_vec) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*) }
}
")
set(_vecs bmips_reset_nmi_vec bmips_smp_int_vec)
set(_vec_cmds "")
foreach(_v ${_vecs})
  list(APPEND _vec_cmds COMMAND ${KREVO_MIPS_OBJCOPY} -O binary -j .text.${_v}
       ${_mips_out}/bmips-vectors.elf ${_mips_out}/${_v}.bin)
endforeach()
add_custom_command(OUTPUT ${_mips_out}/bmips_reset_nmi_vec.bin ${_mips_out}/bmips_smp_int_vec.bin
  COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
          -c -x assembler-with-cpp ${_vec_src} -o ${_mips_out}/bmips-vectors.o
  COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${_mips_out}/bmips-vectors.ld
          ${_mips_out}/bmips-vectors.o -o ${_mips_out}/bmips-vectors.elf
  ${_vec_cmds}
  DEPENDS ${_vec_src} VERBATIM)

set(_blob_asm "  .section .rodata.vdso, \"a\"
  .balign 4096
  .globl vdso_image_start
vdso_image_start:
  .incbin \"${_mips_out}/vdso.so\"
  .balign 4096
  .globl vdso_image_end
vdso_image_end:
")
foreach(_v ${_vecs})
  string(APPEND _blob_asm "  .section .rodata.${_v}, \"a\"
  .balign 4
  .globl ${_v}
${_v}:
  .incbin \"${_mips_out}/${_v}.bin\"
  .globl ${_v}_end
${_v}_end:
")
endforeach()
string(APPEND _blob_asm "  .section .note.GNU-stack, \"\", @progbits\n")
file(WRITE ${_mips_out}/mips_code.S.in "${_blob_asm}")
configure_file(${_mips_out}/mips_code.S.in ${_mips_out}/mips_code.S COPYONLY)
set_source_files_properties(${_mips_out}/mips_code.S PROPERTIES OBJECT_DEPENDS
  "${_mips_out}/vdso.so;${_mips_out}/bmips_reset_nmi_vec.bin;${_mips_out}/bmips_smp_int_vec.bin")
target_sources(krevo_arch PRIVATE ${_mips_out}/mips_code.S)
