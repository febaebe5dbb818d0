# Reference words for the generated TLB handlers: handlers.s assembled with llvm-mc once
# per processor variant (the variant's switches prepended to the listing).
include(${CMAKE_SOURCE_DIR}/cmake/mips-mc.cmake)
set(_tlbex_out ${CMAKE_CURRENT_BINARY_DIR}/tlbex-listings)
file(MAKE_DIRECTORY ${_tlbex_out})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/handlers.s)
file(READ ${CMAKE_CURRENT_LIST_DIR}/handlers.s _tlbex_body)
# name: FILL KS SMP R4KC R6 RIXIEX HTW SHTLB
set(_tlbex_variants
  "board:0:0:1:0:0:0:0:1" "fill:1:0:1:0:0:0:0:1" "ks1:0:1:1:0:0:0:0:1" "ks2:0:2:1:0:0:0:0:1"
  "r4kc:0:0:1:1:0:0:0:1" "r6:0:0:1:0:1:0:0:1" "rixiex:0:0:1:0:0:1:0:1" "htw:0:0:1:0:0:0:1:1"
  "up:0:0:0:0:0:0:0:0" "owntlb:0:0:1:0:0:0:0:0")
set(_tlbex_blobs "")
foreach(_v ${_tlbex_variants})
  string(REPLACE ":" ";" _f "${_v}")
  list(GET _f 0 _name)
  set(_hdr "")
  set(_i 1)
  foreach(_sym FILL KS SMP R4KC R6 RIXIEX HTW SHTLB)
    list(GET _f ${_i} _val)
    string(APPEND _hdr "${_sym} = ${_val}\n")
    math(EXPR _i "${_i} + 1")
  endforeach()
  file(WRITE ${_tlbex_out}/${_name}.s.new "${_hdr}${_tlbex_body}")
  file(COPY_FILE ${_tlbex_out}/${_name}.s.new ${_tlbex_out}/${_name}.s ONLY_IF_DIFFERENT)
  krevo_mips_listing(_b tlbex_${_name} ${_tlbex_out}/${_name}.s mipsel mips32r2)
  list(APPEND _tlbex_blobs ${_b})
endforeach()
krevo_mips_words_header(${KREVO_TEST_TARGET} tlbex/tlbex_ref.h krevo::tlbex_ref BLOBS ${_tlbex_blobs})

# The user programs, built for the board's processor with the machine's clang and linked
# at 0x00400000.
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
set(_tlbex_progs ${CMAKE_CURRENT_BINARY_DIR}/tlbex-progs)
file(MAKE_DIRECTORY ${_tlbex_progs})
file(WRITE ${_tlbex_progs}/link.ld
"SECTIONS {
  . = 0x00400000;
  .text : { *(.text.start) *(.text*) }
  .data : { *(.data*) *(.bss*) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.gnu*) *(.note*) }
}
")
add_custom_command(OUTPUT ${_tlbex_progs}/u_touch.elf
  COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
          -c -x assembler-with-cpp ${CMAKE_CURRENT_LIST_DIR}/progs/u_touch.S -o ${_tlbex_progs}/u_touch.o
  COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${_tlbex_progs}/link.ld -e __start
          ${_tlbex_progs}/u_touch.o -o ${_tlbex_progs}/u_touch.elf
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/progs/u_touch.S VERBATIM)
add_custom_target(tlbex_test_programs DEPENDS ${_tlbex_progs}/u_touch.elf)
add_dependencies(${KREVO_TEST_TARGET} tlbex_test_programs)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_TLBEX_PROGS="${_tlbex_progs}")
