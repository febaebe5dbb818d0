// Files of objects that only a descriptor reaches (event counters, epoll sets, signal and
// timer descriptors): each has its own nameless entry on one shared inode.
#pragma once

namespace krevo {

struct filp;
struct file_operations;
struct inode;

// An open file named name (shown as "anon_inode:<name>") with the operations and private
// data; its open flags keep the access mode and O_NONBLOCK. An error pointer on failure.
filp* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags);
// The same installed in a new descriptor of the caller (O_CLOEXEC honoured); the
// descriptor or an error.
int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags);
// The shared inode (start-up makes it).
extern struct inode* anon_inode_inode;
// Mounts the instance and makes the shared inode (a start-up call).
int anon_inode_init();

}  // namespace krevo
