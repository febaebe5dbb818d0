# Builds the box on an x86-64 host that cannot start i386 programs: the build is then a
# cross build, and every built program (tests, test discovery, fixture generators, the
# box itself) runs under Debian's user-mode emulator for i386 (tools/i386-emulator).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/i386-emulator)
