// Disks, partitions and block devices (interim: a small table of disks and their
// partitions, the look-ups the root-device naming uses and the fields name formatting
// reads).
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr unsigned DISK_NAME_LEN = 32;
constexpr unsigned DISK_MAX_PARTS = 16;  // partition slots of a disk (0: the whole disk)
constexpr unsigned PARTITION_UUID_LEN = 37;

struct gendisk;

struct hd_struct {
  int partno;  // 0 for the whole disk
  gendisk* disk;
  char uuid[PARTITION_UUID_LEN];  // the partition table's UUID text ("" for none)
  bool present;
};

struct gendisk {
  char disk_name[DISK_NAME_LEN];
  int major;
  int first_minor;
  int minors;  // device numbers the disk has: its partitions up to minors - 1
  hd_struct part[DISK_MAX_PARTS];
};

struct block_device {
  hd_struct* bd_part;
  gendisk* bd_disk;
};

// Lists a disk (slot 0 present; the caller marks the partitions it has), or takes it off.
int add_disk(gendisk* disk);
void del_gendisk(gendisk* disk);
// The device number of a partition: the disk's first minor plus its number.
dev_t part_devt(const hd_struct* part);
// The disk's partition of that number, or null.
hd_struct* disk_get_part(gendisk* disk, int partno);
// The device number of the disk named name and partition partno: 0 when there is none.
dev_t blk_lookup_devt(const char* name, int partno);
// The first present partition (disks included) that match accepts, or null.
hd_struct* find_partition(bool (*match)(hd_struct* part, const void* data), const void* data);
// "unknown-block(major,minor)" or the disk and partition name; buf holds 32 bytes.
const char* __bdevname(dev_t dev, char* buf);
// Logs every disk and partition, one line each.
void printk_all_partitions();

}  // namespace krevo
