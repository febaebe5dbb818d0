// Disks and partitions (interim: a table of at most eight disks, no block layer behind it).
#include <krevo/errno.h>
#include <krevo/genhd.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/stat.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr unsigned MAX_DISKS = 8;
gendisk* disks[MAX_DISKS];

}  // namespace

int add_disk(gendisk* disk) {
  for (gendisk*& slot : disks) {
    if (slot) continue;
    for (unsigned i = 0; i < DISK_MAX_PARTS; i++) {
      disk->part[i].partno = static_cast<int>(i);
      disk->part[i].disk = disk;
    }
    disk->part[0].present = true;
    slot = disk;
    return 0;
  }
  return -ENOSPC;
}

void del_gendisk(gendisk* disk) {
  for (gendisk*& slot : disks)
    if (slot == disk) slot = nullptr;
}

dev_t part_devt(const hd_struct* part) {
  return MKDEV(static_cast<unsigned>(part->disk->major),
               static_cast<unsigned>(part->disk->first_minor + part->partno));
}

hd_struct* disk_get_part(gendisk* disk, int partno) {
  if (partno < 0 || partno >= static_cast<int>(DISK_MAX_PARTS) || !disk->part[partno].present) return nullptr;
  return &disk->part[partno];
}

dev_t blk_lookup_devt(const char* name, int partno) {
  for (gendisk* disk : disks) {
    if (!disk || strcmp(disk->disk_name, name)) continue;
    if (partno < disk->minors)
      return MKDEV(static_cast<unsigned>(disk->major), static_cast<unsigned>(disk->first_minor + partno));
    hd_struct* part = disk_get_part(disk, partno);
    return part ? part_devt(part) : 0;
  }
  return 0;
}

hd_struct* find_partition(bool (*match)(hd_struct*, const void*), const void* data) {
  for (gendisk* disk : disks) {
    if (!disk) continue;
    for (hd_struct& part : disk->part)
      if (part.present && match(&part, data)) return &part;
  }
  return nullptr;
}

const char* __bdevname(dev_t dev, char* buf) {
  snprintf(buf, 32, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
  return buf;
}

void printk_all_partitions() {
  for (gendisk* disk : disks) {
    if (!disk) continue;
    for (const hd_struct& part : disk->part) {
      if (!part.present) continue;
      dev_t d = part_devt(&part);
      if (part.partno)
        printk(KERN_DEFAULT "%03x%05x %s%d %s\n", MAJOR(d), MINOR(d), disk->disk_name, part.partno, part.uuid);
      else
        printk(KERN_DEFAULT "%03x%05x %s\n", MAJOR(d), MINOR(d), disk->disk_name);
    }
  }
}

}  // namespace krevo
