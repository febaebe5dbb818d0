# The epoll tests run on the file tests' board and test file system.
target_sources(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs/fs_board.cc)
target_include_directories(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs)
# Its MIPS program (C, freestanding) for the board's processor.
include(${CMAKE_SOURCE_DIR}/cmake/mips-user-progs.cmake)
krevo_mips_user_programs(epoll KREVO_EPOLL_PROGS)
