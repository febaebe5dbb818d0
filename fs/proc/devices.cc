// /proc/devices: the character-device regions bucket by bucket, then the block devices'
// part (no block-device majors are registered yet, so only its heading).
#include <krevo/cdev.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/proc_fs.h>
#include <krevo/seq_file.h>

namespace krevo {

namespace {

// Positions 0 to 254 are the character buckets; 255 is the block part.
constexpr loff_t kBlockPart = CHRDEV_MAJOR_HASH_SIZE;

int devinfo_show(seq_file* f, void* v) {
  loff_t i = *static_cast<loff_t*>(v);
  if (i == 0) seq_puts(f, "Character devices:\n");
  if (i < kBlockPart) chrdev_show(f, i);
  else seq_puts(f, "\nBlock devices:\n");
  return 0;
}

void* devinfo_start(seq_file*, loff_t* pos) { return *pos <= kBlockPart ? pos : nullptr; }
void* devinfo_next(seq_file*, void*, loff_t* pos) {
  ++*pos;
  return *pos <= kBlockPart ? pos : nullptr;
}
void devinfo_stop(seq_file*, void*) {}

const seq_operations devinfo_ops = {
    .start = devinfo_start, .stop = devinfo_stop, .next = devinfo_next, .show = devinfo_show};

int devinfo_open(inode*, filp* f) { return seq_open(f, &devinfo_ops); }

const file_operations proc_devinfo_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = devinfo_open, .release = seq_release};

}  // namespace

int proc_devices_init() {
  (void)proc_create("devices", 0, nullptr, &proc_devinfo_operations);
  return 0;
}
fs_initcall(proc_devices_init);

}  // namespace krevo
