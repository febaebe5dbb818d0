// The initial RAM file system's unpacker.
#pragma once

namespace krevo {

// Unpacks a stream of newc cpio archives (each plain or compressed, zero bytes between
// them) into process 1's working directory: null, or the first error's message.
const char* unpack_to_rootfs(const char* buf, unsigned long len);
// The root-file-system initcall: the built-in stream (an error halts), then the boot
// loader's RAM disk (an error is logged).
int populate_rootfs();
// "retain_initrd": the RAM disk's memory is kept after unpacking.
int retain_initrd_param(char* str);
extern bool do_retain_initrd;

}  // namespace krevo
