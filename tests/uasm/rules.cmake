# Reference words for the micro-assembler tests: the rows of cases.inc and the label
# listing, assembled with llvm-mc.
include(${CMAKE_SOURCE_DIR}/cmake/mips-mc.cmake)
set(_uasm_out ${CMAKE_CURRENT_BINARY_DIR}/uasm-cases)
file(MAKE_DIRECTORY ${_uasm_out})
set(_uasm_cfgs m32 m64 dsp mt msa octeon)
set(_uasm_srcs "")
foreach(_c ${_uasm_cfgs})
  list(APPEND _uasm_srcs ${_uasm_out}/${_c}.s)
endforeach()
add_custom_command(OUTPUT ${_uasm_srcs}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_LIST_DIR}/cases.inc -DOUT_DIR=${_uasm_out}
          "-DCFGS=${_uasm_cfgs}" -P ${CMAKE_CURRENT_LIST_DIR}/cases-asm.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/cases.inc ${CMAKE_CURRENT_LIST_DIR}/cases-asm.cmake VERBATIM)
krevo_mips_listing(_b_m32 uasm_m32 ${_uasm_out}/m32.s mipsel mips32r2)
krevo_mips_listing(_b_m64 uasm_m64 ${_uasm_out}/m64.s mips64el mips64r2)
krevo_mips_listing(_b_dsp uasm_dsp ${_uasm_out}/dsp.s mipsel mips32r2 +dsp)
krevo_mips_listing(_b_mt uasm_mt ${_uasm_out}/mt.s mipsel mips32r2 +mt)
krevo_mips_listing(_b_msa uasm_msa ${_uasm_out}/msa.s mipsel mips32r2 +msa)
krevo_mips_listing(_b_octeon uasm_octeon ${_uasm_out}/octeon.s mips64el octeon)
krevo_mips_listing(_b_labels uasm_labels ${CMAKE_CURRENT_LIST_DIR}/labels.s mips64el octeon)
krevo_mips_words_header(${KREVO_TEST_TARGET} uasm/uasm_ref.h krevo::uasm_ref
  BLOBS ${_b_m32} ${_b_m64} ${_b_dsp} ${_b_mt} ${_b_msa} ${_b_octeon} ${_b_labels})
