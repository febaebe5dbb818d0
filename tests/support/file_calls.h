// Whole-file system calls for tests that look at a file system from outside: read a file,
// write one at a position, list a directory, close a descriptor with its release done.
// Names and data are copied into kernel memory first. Kernel context with kernel
// addresses allowed as user ones (set_fs(KERNEL_DS)); include after the host's headers.
#pragma once
#include <cstddef>
#include <set>
#include <string>

namespace krevo {
struct user_stat64;
}

namespace krevo_test {

// Closes the descriptor and finishes the file's release at once (it is queued for a
// kernel task, as it is for a task returning to user mode).
void close_fd(int fd);
// The file's whole text, read until end of file; *err (when given) gets 0 or the first
// failure of the open or a read (the text then holds what came before).
std::string read_path(const std::string& name, long* err = nullptr);
// Opens with the flags (O_CREAT gives mode 0644) and writes the bytes at pos: the
// write's result, or the open's failure.
long write_path(const std::string& name, const std::string& data, long long pos, int flags);
// The names a directory lists (with "." and "..").
std::set<std::string> listing(const std::string& dir);
// The entry's status, its link not followed; *err (when given) gets the call's result,
// without it a failure fails the test.
krevo::user_stat64 stat_of(const std::string& name, long* err = nullptr);

}  // namespace krevo_test
