// Disks, partitions and block devices (interim: the fields that name formatting reads).
#pragma once

namespace krevo {

constexpr unsigned DISK_NAME_LEN = 32;

struct gendisk {
  char disk_name[DISK_NAME_LEN];
};

struct hd_struct {
  int partno;  // 0 for the whole disk
};

struct block_device {
  hd_struct* bd_part;
  gendisk* bd_disk;
};

}  // namespace krevo
