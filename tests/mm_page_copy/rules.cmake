# Reference words for the page routines: the processor's listings, assembled with llvm-mc.
include(${CMAKE_SOURCE_DIR}/cmake/mips-mc.cmake)
krevo_mips_listing(_b_clear clear_page_ref ${CMAKE_CURRENT_LIST_DIR}/clear_page.s mipsel mips32r2)
krevo_mips_listing(_b_copy copy_page_ref ${CMAKE_CURRENT_LIST_DIR}/copy_page.s mipsel mips32r2)
krevo_mips_words_header(${KREVO_TEST_TARGET} mm_page_copy/page_ref.h krevo::page_ref
  BLOBS ${_b_clear} ${_b_copy})
