// Sequential files under /proc/net: network code opens them through these, which find
// the file's network name space from its place in the tree.
#pragma once
#include <krevo/fs.h>

namespace krevo {

struct net;
struct seq_file;
struct seq_operations;

// The head of every /proc/net sequential file's private record (with one network name
// space there is nothing to keep in it).
struct seq_net_private {};

// A sequential file with a zeroed private record of `size` bytes (which begins with
// seq_net_private): 0, -ENXIO when the file's directory names no name space, -ENOMEM.
[[nodiscard]] int seq_open_net(inode* ino, filp* file, const seq_operations* ops, int size);
// A one-record file whose show routine gets the name space as its data: 0, -ENXIO or the
// open's error.
[[nodiscard]] int single_open_net(inode* ino, filp* file, int (*show)(seq_file*, void*));
int seq_release_net(inode* ino, filp* file);
int single_release_net(inode* ino, filp* file);

}  // namespace krevo
