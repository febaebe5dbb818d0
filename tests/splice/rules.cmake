# The splice tests run on the file tests' board and test file system.
target_sources(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs/fs_board.cc ${CMAKE_SOURCE_DIR}/tests/fs/mem_fs.cc)
target_include_directories(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs)
