// ramfs: files that live only in the page cache. Nothing backs them, so their pages are
// never written back and never reclaimed, and every entry stays pinned in the entry cache
// (the cache is the only record of a name) until it is removed or the instance goes.
// Everything but making inodes is the simple library's and the page cache's.
#include <krevo/bitops.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/mm.h>
#include <krevo/pagemap.h>
#include <krevo/parser.h>
#include <krevo/ramfs.h>
#include <krevo/splice.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;
constexpr umode_t RAMFS_DEFAULT_MODE = 0755;
// The largest offset the page cache indexes with 4 KB pages and 32-bit indices.
constexpr loff_t RAMFS_MAX_FILESIZE = (loff_t{1} << 43) - 1;
static_assert(RAMFS_MAX_FILESIZE == 8796093022207ll);

struct ramfs_mount_opts {
  umode_t mode;
};

// The instance's private record.
struct ramfs_fs_info {
  ramfs_mount_opts mount_opts;
};

extern const super_operations ramfs_ops;
extern const inode_operations ramfs_dir_inode_operations;

const address_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

unsigned long ramfs_mmu_get_unmapped_area(filp* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                          unsigned long flags) {
  get_unmapped_area_fn search = current->mm->get_unmapped_area;
  if (!search) search = arch_get_unmapped_area;
  return search(f, addr, len, pgoff, flags);
}

const file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_mmu_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

// Attaches the new inode, pins the entry and touches the directory.
void ramfs_instantiate(struct inode* dir, dentry* d, struct inode* ino) {
  d_instantiate(d, ino);
  dentry_get(d);
  dir->i_mtime = dir->i_ctime = current_time(dir);
}

int ramfs_mknod(struct inode* dir, dentry* d, umode_t mode, dev_t dev) {
  struct inode* ino = ramfs_get_inode(dir->i_sb, dir, mode, dev);
  if (!ino) return -ENOSPC;
  ramfs_instantiate(dir, d, ino);
  return 0;
}

int ramfs_create(struct inode* dir, dentry* d, umode_t mode, bool) { return ramfs_mknod(dir, d, mode | S_IFREG, 0); }

int ramfs_mkdir(struct inode* dir, dentry* d, umode_t mode) {
  int err = ramfs_mknod(dir, d, mode | S_IFDIR, 0);
  if (!err) inc_nlink(dir);
  return err;
}

int ramfs_symlink(struct inode* dir, dentry* d, const char* symname) {
  struct inode* ino = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
  if (!ino) return -ENOSPC;
  int err = page_symlink(ino, symname, static_cast<int>(strlen(symname)) + 1);
  if (err) {
    iput(ino);
    return err;
  }
  ramfs_instantiate(dir, d, ino);
  return 0;
}

const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

const super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .show_options = generic_show_options,
};

enum { Opt_mode, Opt_err };

const struct match_token tokens[] = {
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

int ramfs_parse_options(char* data, ramfs_mount_opts* opts) {
  opts->mode = RAMFS_DEFAULT_MODE;
  char* p;
  while ((p = strsep(&data, ",")) != nullptr) {
    if (!*p) continue;
    substring_t args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, tokens, args)) {
      case Opt_mode:
        if (match_octal(&args[0], &option)) return -EINVAL;
        opts->mode = static_cast<umode_t>(option & S_IALLUGO);
        break;
      default:
        // A mode that is no octal number is refused; anything else is someone else's
        // option and passes without a word.
        if (!strncmp(p, "mode=", 5)) return -EINVAL;
        break;
    }
  }
  return 0;
}

dentry* ramfs_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, ramfs_fill_super);
}

void ramfs_kill_sb(super_block* sb) {
  kfree(sb->s_fs_info);
  sb->s_fs_info = nullptr;
  kill_litter_super(sb);
}

fs_type ramfs_fs_type = {
    .name = "ramfs", .fs_flags = FS_USERNS_MOUNT, .mount = ramfs_mount, .kill_sb = ramfs_kill_sb};

unsigned long ramfs_registered;

}  // namespace

struct inode* ramfs_get_inode(super_block* sb, const struct inode* dir, umode_t mode, dev_t dev) {
  struct inode* ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  inode_init_owner(ino, dir, mode);
  ino->i_mapping->a_ops = &ramfs_aops;
  mapping_set_gfp_mask(ino->i_mapping, GFP_HIGHUSER);
  mapping_set_unevictable(ino->i_mapping);
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  switch (mode & S_IFMT) {
    case S_IFREG:
      ino->i_op = &ramfs_file_inode_operations;
      ino->i_fop = &ramfs_file_operations;
      break;
    case S_IFDIR:
      ino->i_op = &ramfs_dir_inode_operations;
      ino->i_fop = &simple_dir_operations;
      inc_nlink(ino);  // "." besides the parent's entry
      break;
    case S_IFLNK:
      ino->i_op = &page_symlink_inode_operations;
      inode_nohighmem(ino);
      break;
    default:
      init_special_inode(ino, mode, dev);
      break;
  }
  return ino;
}

int ramfs_fill_super(super_block* sb, void* data, int) {
  save_mount_options(sb, static_cast<char*>(data));
  auto* fsi = static_cast<ramfs_fs_info*>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
  sb->s_fs_info = fsi;
  if (!fsi) return -ENOMEM;
  if (int err = ramfs_parse_options(static_cast<char*>(data), &fsi->mount_opts)) return err;

  sb->s_maxbytes = RAMFS_MAX_FILESIZE;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_op = &ramfs_ops;
  sb->s_time_gran = 1;

  struct inode* root = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

int init_ramfs_fs() {
  if (test_and_set_bit(0, &ramfs_registered)) return 0;
  return register_filesystem(&ramfs_fs_type);
}
fs_initcall(init_ramfs_fs);

}  // namespace krevo
