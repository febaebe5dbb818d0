// A board whose first task has the in-memory first root ("rootfs") as its root and working
// directory, as process 1 has when the archive is unpacked; and the trees compared: the
// one unpacked there and one extracted onto the host's disk by cpio.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "krevo_test.h"

namespace irf {

using Bytes = std::vector<unsigned char>;

class RootfsBoard {
 public:
  RootfsBoard();
  explicit RootfsBoard(sim::Settings settings);
  ~RootfsBoard();
  krevo_test::KernelEnv& env() { return env_; }

 private:
  krevo_test::KernelEnv env_;
};

// One entry of a tree: mode (type and permissions), owner, size, time, device number of
// nodes, contents of files and targets of links, and the other names of its inode.
struct Node {
  unsigned mode = 0;
  unsigned uid = 0, gid = 0;
  uint64_t size = 0;
  long mtime = 0;
  unsigned rmajor = 0, rminor = 0;
  std::string data;
  std::vector<std::string> same_inode;  // every name of a multiply linked inode, sorted
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;  // by path relative to the root ("." is the root)

std::ostream& operator<<(std::ostream& os, const Node& n);

// The tree below process 1's root, read from the entry cache (kernel context).
Tree kernel_tree();
// The tree below a host directory.
Tree host_tree(const std::string& dir);
// Extracts the archives in order with cpio -idmu (each compressed one through its tool)
// into a new temporary directory; its tree.
Tree cpio_tree(const std::vector<std::string>& members);

// The unpacker's own rule where cpio differs: each directory's time from the first entry
// of that name in the members (directory times are set newest first when the stream is
// done), each symbolic link's from its last one, and the root's mode from the archive's
// "." (cpio leaves the directory it extracts into as it is).
void apply_header_times(Tree& t, const std::vector<std::string>& members);

Bytes read_file(const std::string& path);
std::string archive(const std::string& name);

// Unpacks the bytes (copied to kernel memory) into process 1's root: the error message,
// or "" (kernel context).
std::string unpack(const Bytes& data);

}  // namespace irf
