// sysfs attribute files: the operation table chosen from what the object's type (or the
// binary attribute) provides, reads through show (cut to one page less a byte) and writes
// through store, and the calls that add, remove, change and signal files.
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/kobject.h>
#include <krevo/printk.h>
#include <krevo/seq_file.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include "asm/page.h"
#include "sysfs.h"

namespace krevo {

namespace {

// The object whose directory holds the file.
kobject* file_kobj(const kernfs_open_file* of) { return static_cast<kobject*>(of->kn->parent->priv); }

const sysfs_ops* sysfs_file_ops(const kernfs_node* kn) {
  auto* kobj = static_cast<kobject*>(kn->parent->priv);
  return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// Reads through the sequential-file reader: each read from position 0 calls show anew.
int sysfs_kf_seq_show(seq_file* sf, void*) {
  auto* of = static_cast<kernfs_open_file*>(sf->priv);
  const sysfs_ops* ops = sysfs_file_ops(of->kn);
  char* buf;
  ssize_t count = static_cast<ssize_t>(seq_get_buf(sf, &buf));
  if (count < static_cast<ssize_t>(PAGE_SIZE)) {
    seq_commit(sf, -1);  // too little room: the reader grows its buffer and asks again
    return 0;
  }
  memset(buf, 0, PAGE_SIZE);
  count = 0;
  if (ops->show) {
    count = ops->show(file_kobj(of), static_cast<attribute*>(of->kn->priv), buf);
    if (count < 0) return static_cast<int>(count);
  }
  if (count >= static_cast<ssize_t>(PAGE_SIZE)) {
    printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void*>(ops->show));
    count = PAGE_SIZE - 1;
  }
  seq_commit(sf, static_cast<int>(count));
  return 0;
}

// Reads into the buffer allocated at open.
ssize_t sysfs_kf_read(kernfs_open_file* of, char* buf, size_t count, loff_t pos) {
  const sysfs_ops* ops = sysfs_file_ops(of->kn);
  ssize_t len = ops->show(file_kobj(of), static_cast<attribute*>(of->kn->priv), buf);
  if (len < 0) return len;
  if (pos) {
    if (len <= pos) return 0;
    len -= static_cast<ssize_t>(pos);
    memmove(buf, buf + pos, static_cast<size_t>(len));
  }
  return min(static_cast<ssize_t>(count), len);
}

ssize_t sysfs_kf_write(kernfs_open_file* of, char* buf, size_t count, loff_t) {
  if (!count) return 0;
  const sysfs_ops* ops = sysfs_file_ops(of->kn);
  return ops->store(file_kobj(of), static_cast<attribute*>(of->kn->priv), buf, count);
}

bin_attribute* file_bin_attr(const kernfs_open_file* of) { return static_cast<bin_attribute*>(of->kn->priv); }

ssize_t sysfs_kf_bin_read(kernfs_open_file* of, char* buf, size_t count, loff_t pos) {
  bin_attribute* battr = file_bin_attr(of);
  loff_t size = file_inode(of->file)->i_size;
  if (!count) return 0;
  if (size) {
    if (pos >= size) return 0;
    if (pos + static_cast<loff_t>(count) > size) count = static_cast<size_t>(size - pos);
  }
  if (!battr->read) return -EIO;
  return battr->read(of->file, file_kobj(of), battr, buf, pos, count);
}

ssize_t sysfs_kf_bin_write(kernfs_open_file* of, char* buf, size_t count, loff_t pos) {
  bin_attribute* battr = file_bin_attr(of);
  loff_t size = file_inode(of->file)->i_size;
  if (size) {
    if (size <= pos) return -EFBIG;
    count = static_cast<size_t>(min(static_cast<loff_t>(count), size - pos));
  }
  if (!count) return 0;
  if (!battr->write) return -EIO;
  return battr->write(of->file, file_kobj(of), battr, buf, pos, count);
}

int sysfs_kf_bin_mmap(kernfs_open_file* of, vm_area_struct* vma) {
  bin_attribute* battr = file_bin_attr(of);
  return battr->mmap(of->file, file_kobj(of), battr, vma);
}

const kernfs_ops sysfs_file_kfops_empty = {};
const kernfs_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
const kernfs_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};
const kernfs_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
const kernfs_ops sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
const kernfs_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
const kernfs_ops sysfs_prealloc_kfops_rw = {.read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};
const kernfs_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
const kernfs_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
const kernfs_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};
const kernfs_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write, .mmap = sysfs_kf_bin_mmap};

// The table for a plain attribute of an object whose type has ops.
const kernfs_ops* plain_table(const sysfs_ops* ops, umode_t mode) {
  bool prealloc = mode & SYSFS_PREALLOC;
  if (ops->show && ops->store) return prealloc ? &sysfs_prealloc_kfops_rw : &sysfs_file_kfops_rw;
  if (ops->show) return prealloc ? &sysfs_prealloc_kfops_ro : &sysfs_file_kfops_ro;
  if (ops->store) return prealloc ? &sysfs_prealloc_kfops_wo : &sysfs_file_kfops_wo;
  return &sysfs_file_kfops_empty;
}

const kernfs_ops* bin_table(const bin_attribute* battr) {
  if (battr->mmap) return &sysfs_bin_kfops_mmap;
  if (battr->read && battr->write) return &sysfs_bin_kfops_rw;
  if (battr->read) return &sysfs_bin_kfops_ro;
  if (battr->write) return &sysfs_bin_kfops_wo;
  return &sysfs_file_kfops_empty;
}

// The directory of the named group (or the object's own), with a reference; or null.
kernfs_node* group_dir(kobject* kobj, const char* group) {
  if (group) return kernfs_find_and_get(kobj->sd, group);
  kernfs_get(kobj->sd);
  return kobj->sd;
}

}  // namespace

int sysfs_add_file_mode_ns(kernfs_node* parent, const attribute* attr, bool is_bin, umode_t mode, const void* ns) {
  const kernfs_ops* ops;
  loff_t size;
  if (!is_bin) {
    auto* kobj = static_cast<kobject*>(parent->priv);
    const sysfs_ops* sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
      return -EINVAL;
    ops = plain_table(sysfs_ops, mode);
    size = PAGE_SIZE;
  } else {
    auto* battr = container_of(const_cast<attribute*>(attr), bin_attribute, attr);
    ops = bin_table(battr);
    size = static_cast<loff_t>(battr->size);
  }
  kernfs_node* kn =
      __kernfs_create_file(parent, attr->name, mode & 0777, size, ops, const_cast<attribute*>(attr), ns);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, attr->name);
    return static_cast<int>(PTR_ERR(kn));
  }
  return 0;
}

int sysfs_add_file(kernfs_node* parent, const attribute* attr, bool is_bin) {
  return sysfs_add_file_mode_ns(parent, attr, is_bin, attr->mode, nullptr);
}

int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void* ns) {
  BUG_ON(!kobj || !kobj->sd || !attr);
  return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}

void sysfs_remove_made(kernfs_node* parent, const attribute* const* attrs, size_t failed) {
  for (size_t i = 0; i < failed; i++) {
    kernfs_node* kn = kernfs_find_and_get(parent, attrs[i]->name);
    if (!kn) continue;
    if (kn->priv == attrs[i]) kernfs_remove(kn);
    kernfs_put(kn);
  }
}

int sysfs_create_files(kobject* kobj, const attribute* const* attrs) {
  int err = 0;
  size_t i;
  for (i = 0; attrs[i] && !err; i++) err = sysfs_create_file(kobj, attrs[i]);
  // Only the files made here go: a name refused as a duplicate belongs to someone else.
  if (err) sysfs_remove_made(kobj->sd, attrs, i - 1);
  return err;
}

void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void* ns) {
  (void)kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

void sysfs_remove_files(kobject* kobj, const attribute* const* attrs) {
  for (size_t i = 0; attrs[i]; i++) sysfs_remove_file(kobj, attrs[i]);
}

bool sysfs_remove_file_self(kobject* kobj, const attribute* attr) {
  kernfs_node* kn = kernfs_find_and_get(kobj->sd, attr->name);
  if (WARN_ON_ONCE(!kn)) return false;
  bool ret = kernfs_remove_self(kn);
  kernfs_put(kn);
  return ret;
}

int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group) {
  kernfs_node* parent = group_dir(kobj, group);
  if (!parent) return -ENOENT;
  int err = sysfs_add_file(parent, attr, false);
  kernfs_put(parent);
  return err;
}

void sysfs_remove_file_from_group(kobject* kobj, const attribute* attr, const char* group) {
  kernfs_node* parent = group_dir(kobj, group);
  if (!parent) return;
  (void)kernfs_remove_by_name(parent, attr->name);
  kernfs_put(parent);
}

int sysfs_chmod_file(kobject* kobj, const attribute* attr, umode_t mode) {
  kernfs_node* kn = kernfs_find_and_get(kobj->sd, attr->name);
  if (!kn) return -ENOENT;
  attr_change change{};
  change.new_mode = (mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO);
  change.valid = CHG_MODE;
  int rc = kernfs_setattr(kn, &change);
  kernfs_put(kn);
  return rc;
}

int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr) {
  BUG_ON(!kobj || !kobj->sd || !attr);
  return sysfs_add_file(kobj->sd, &attr->attr, true);
}

void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr) {
  (void)kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_notify(kobject* kobj, const char* dir, const char* attr) {
  kernfs_node* kn = kobj->sd;
  if (!kn) return;
  if (dir) {
    kn = kernfs_find_and_get(kn, dir);
  } else {
    kernfs_get(kn);
  }
  if (kn && attr) {
    kernfs_node* file = kernfs_find_and_get(kn, attr);
    kernfs_put(kn);
    kn = file;
  }
  if (kn) {
    kernfs_notify(kn);
    kernfs_put(kn);
  }
}

}  // namespace krevo
