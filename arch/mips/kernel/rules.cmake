# The exception vectors' MIPS code, assembled for the processor and kept in the image as
# words (asm/genex-vectors.h) that trap set-up copies to the exception base.
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
set(_vec_src ${CMAKE_CURRENT_LIST_DIR}/genex-vectors.mips)
set(_vec_out ${CMAKE_BINARY_DIR}/generated/arch/mips)
set(_vec_hdr ${CMAKE_BINARY_DIR}/generated/asm/genex-vectors.h)
file(MAKE_DIRECTORY ${_vec_out} ${CMAKE_BINARY_DIR}/generated/asm)
set(_vec_names except_vec3_generic except_vec4 except_vec2_generic)
set(_vec_cmds "")
set(_vec_blobs "")
foreach(_v ${_vec_names})
  list(APPEND _vec_cmds COMMAND ${KREVO_MIPS_OBJCOPY} -O binary -j .text.${_v}
       ${_vec_out}/genex-vectors.o ${_vec_out}/${_v}.bin)
  list(APPEND _vec_blobs "${_v}_code=${_vec_out}/${_v}.bin")
endforeach()
add_custom_command(OUTPUT ${_vec_hdr}
  COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
          -c -x assembler-with-cpp ${_vec_src} -o ${_vec_out}/genex-vectors.o
  ${_vec_cmds}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_vec_hdr} -DNAMESPACE=krevo "-DBLOBS=${_vec_blobs}"
          -P ${CMAKE_SOURCE_DIR}/cmake/mips-words.cmake
  DEPENDS ${_vec_src} ${CMAKE_SOURCE_DIR}/cmake/mips-words.cmake VERBATIM)
add_custom_target(krevo_genex_vectors DEPENDS ${_vec_hdr})
add_dependencies(krevo_arch krevo_genex_vectors)
target_include_directories(krevo_arch PRIVATE ${CMAKE_BINARY_DIR}/generated)
