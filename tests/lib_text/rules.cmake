# Reference fixtures: object identifiers encoded by openssl, UUIDs from Python's uuid.
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(_oids
  1.2.840.10030.4.3 1.2.840.10040.4.1 1.2.840.10045.4.1 1.2.840.10045.2.1 1.2.840.113549.1.1.1
  1.2.840.113549.1.1.2 1.2.840.113549.1.1.3 1.2.840.113549.1.1.4 1.2.840.113549.1.1.5
  1.2.840.113549.1.1.11 1.2.840.113549.1.1.12 1.2.840.113549.1.1.13 1.2.840.113549.1.1.14
  1.2.840.113549.1.7.1 1.2.840.113549.1.7.2 1.2.840.113549.1.9.1 1.2.840.113549.1.9.3
  1.2.840.113549.1.9.4 1.2.840.113549.1.9.5 1.2.840.113549.1.9.15 1.2.840.113549.1.9.16.2.11
  1.2.840.113549.2.2 1.2.840.113549.2.4 1.2.840.113549.2.5 1.3.6.1.4.1.311.2.1.4
  1.3.6.1.4.1.311.2.1.11 1.3.6.1.4.1.311.2.1.12 1.3.6.1.4.1.311.2.1.15 1.3.6.1.4.1.311.2.1.21
  1.3.6.1.4.1.311.16.4 1.3.6.1.5.5.7.1.1 1.3.14.3.2.26 2.16.840.1.101.3.4.2.1
  2.16.840.1.101.3.4.2.2 2.16.840.1.101.3.4.2.3 2.16.840.1.101.3.4.2.4 2.5.4.3 2.5.4.4 2.5.4.6
  2.5.4.7 2.5.4.8 2.5.4.10 2.5.4.11 2.5.4.12 2.5.4.13 2.5.4.41 2.5.4.42 2.5.4.43 2.5.4.44
  2.5.29.14 2.5.29.15 2.5.29.17 2.5.29.18 2.5.29.19 2.5.29.31 2.5.29.32 2.5.29.35 2.5.29.37
  # Not registered: for the look-up misses.
  1.2.840.113549.1.1.99 2.5.4.5 1.3.6.1.4.1.311.2.1.4.1)
string(REPLACE ";" "\\;" _oid_arg "${_oids}")
set(_fix ${CMAKE_CURRENT_BINARY_DIR}/lib_text_fixtures/text_fixtures.h)
add_custom_command(OUTPUT ${_fix}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/lib_text_fixtures
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.py ${_fix} "${_oid_arg}"
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.py
  COMMENT "Making the text-format reference fixtures")
add_custom_target(lib_text_fixtures DEPENDS ${_fix})
add_dependencies(${KREVO_TEST_TARGET} lib_text_fixtures)
target_include_directories(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/lib_text_fixtures)
