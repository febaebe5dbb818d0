// The text of a sequence file, read as a reader of its open file would: seq_open over
// the operations, seq_read in chunks of `chunk` bytes into kernel memory until it
// returns 0, seq_release. Only the sequence file's own buffer comes from the kernel's
// allocator. Kernel context only; fails the test on a read error.
#pragma once
#include <cstddef>
#include <string>

namespace krevo {
struct seq_operations;
struct filp;
}

namespace krevo_test {

std::string read_seq_file(const krevo::seq_operations* op, void* priv = nullptr, std::size_t chunk = 4096);

// What an open file's show_fdinfo prints (one page at most). Kernel context only.
std::string fdinfo_text(krevo::filp* file);

}  // namespace krevo_test
