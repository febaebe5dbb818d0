// Internal instances of kernel-only file systems (pipes, descriptor objects): one
// instance with a root directory and one detached mount of it, made once at start-up.
#pragma once
#include <krevo/fs.h>
#include <krevo/mount.h>

namespace krevo {

// A new instance of the type with the magic number, super and entry operations (either
// may be null) and a directory root, mounted internally through the type's mount
// routine (a plain no-device instance unless the type has its own); null on failure.
vfsmount* make_internal_mount(fs_type* type, unsigned long magic, const super_operations* ops,
                              const dentry_operations* dops);

}  // namespace krevo
