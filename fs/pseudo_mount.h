// Internal instances of kernel-only file systems (pipes, descriptor objects): one
// instance with a root directory and one detached mount of it, made once at start-up.
#pragma once
#include <krevo/fs.h>
#include <krevo/mount.h>

namespace krevo {

// A new instance of the type with the magic number, super and entry operations (either
// may be null) and a directory root, and its mount; null when memory runs out.
vfsmount* make_internal_mount(const fs_type* type, unsigned long magic, const super_operations* ops,
                              const dentry_operations* dops);

}  // namespace krevo
