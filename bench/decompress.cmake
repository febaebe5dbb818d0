# The decompressor benchmark reads the tool-made fixtures of the decompressor tests and
# compares with the reference libraries (libbz2 only here).
set(_fixdir ${CMAKE_BINARY_DIR}/tests/lib_decompress/fixtures)
if(NOT TARGET lib_decompress_fixtures)
  add_custom_command(
    OUTPUT ${_fixdir}/stamp
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/lib_decompress/make_fixtures.sh ${_fixdir}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/lib_decompress/make_fixtures.sh)
  add_custom_target(lib_decompress_fixtures DEPENDS ${_fixdir}/stamp)
endif()
add_dependencies(bench_decompress lib_decompress_fixtures)
find_library(BZ2_LIB NAMES bz2 REQUIRED)
target_link_libraries(bench_decompress PRIVATE ${BZ2_LIB})
target_compile_definitions(bench_decompress PRIVATE KREVO_FIXTURES="${_fixdir}")
# The decompressors run on the board's CPU 0, as in the tests.
target_sources(bench_decompress PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/krevo_test.cc
  ${CMAKE_SOURCE_DIR}/tests/support/kernel_memory.cc)
