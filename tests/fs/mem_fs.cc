#include <cstdlib>
#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "mem_fs.h"
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/libfs.h>
#include <krevo/namei.h>
#include <krevo/pagemap.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace mem_test {

using namespace krevo;

namespace {

Log g_log;

const inode_operations& dir_iops();

long mem_fallocate(filp*, int mode, loff_t offset, loff_t len) {
  g_log.fallocates++;
  g_log.last_fallocate_mode = mode;
  g_log.last_fallocate_offset = offset;
  g_log.last_fallocate_len = len;
  return 0;
}

const file_operations file_fops = {
    .llseek = generic_file_llseek, .open = generic_file_open, .fallocate = mem_fallocate};
const inode_operations file_iops = {.getattr = simple_getattr};

// Files whose contents live in the page cache: a page read before anything was written
// there is zeros; written pages stay cached (and dirty) for the file's life.
bool g_contents = false;

int contents_readpage(filp*, page* pg) {
  std::memset(page_address(pg), 0, PAGE_SIZE);
  SetPageUptodate(pg);
  unlock_page(pg);
  return 0;
}

int contents_write_begin(filp*, address_space* mapping, loff_t pos, unsigned, unsigned flags, page** pagep,
                         void**) {
  page* pg = grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), flags);
  if (!pg) return -ENOMEM;
  if (!PageUptodate(pg)) {
    std::memset(page_address(pg), 0, PAGE_SIZE);
    SetPageUptodate(pg);
  }
  *pagep = pg;
  return 0;
}

int contents_write_end(filp*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* pg, void*) {
  inode* ino = mapping->host;
  if (pos + copied > i_size_read(ino)) i_size_write(ino, pos + copied);
  (void)set_page_dirty(pg);
  unlock_page(pg);
  put_page(pg);
  return static_cast<int>(copied);
}

int contents_setattr(dentry* d, attr_change* attr) {
  inode* ino = d_inode(d);
  int error = setattr_prepare(d, attr);
  if (error) return error;
  if (attr->valid & CHG_SIZE) truncate_setsize(ino, attr->new_size);
  setattr_copy(ino, attr);
  mark_inode_dirty(ino);
  return 0;
}

const address_operations contents_aops = {
    .readpage = contents_readpage, .write_begin = contents_write_begin, .write_end = contents_write_end};
const file_operations contents_fops = {.llseek = generic_file_llseek,
                                       .read_iter = generic_file_read_iter,
                                       .write_iter = generic_file_write_iter,
                                       .mmap = generic_file_mmap,
                                       .open = generic_file_open,
                                       .fsync = noop_fsync};
const inode_operations contents_iops = {.setattr = contents_setattr, .getattr = simple_getattr};

void set_file_ops(inode* ino) {
  if (g_contents) {
    ino->i_op = &contents_iops;
    ino->i_fop = &contents_fops;
    ino->i_mapping->a_ops = &contents_aops;
  } else {
    ino->i_op = &file_iops;
    ino->i_fop = &file_fops;
  }
}

int mem_mknod(inode* dir, dentry* d, umode_t mode, krevo::dev_t dev) {
  inode* ino = new_inode(dir->i_sb);
  if (!ino) return -ENOMEM;
  ino->i_ino = get_next_ino();
  inode_init_owner(ino, dir, mode);
  ino->i_rdev = dev;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  if (S_ISDIR(mode)) {
    ino->i_op = &dir_iops();
    ino->i_fop = &simple_dir_operations;
    inc_nlink(ino);
  } else if (S_ISREG(mode)) {
    set_file_ops(ino);
  } else if (!S_ISLNK(mode)) {
    init_special_inode(ino, mode, dev);
  }
  d_instantiate(d, ino);
  dentry_get(d);  // the tree's own reference
  dir->i_mtime = dir->i_ctime = current_time(dir);
  return 0;
}

int mem_create(inode* dir, dentry* d, umode_t mode, bool) { return mem_mknod(dir, d, mode | S_IFREG, 0); }

int mem_mkdir(inode* dir, dentry* d, umode_t mode) {
  int err = mem_mknod(dir, d, mode | S_IFDIR, 0);
  if (!err) inc_nlink(dir);
  return err;
}

int mem_symlink(inode* dir, dentry* d, const char* body) {
  inode* ino = new_inode(dir->i_sb);
  if (!ino) return -ENOMEM;
  ino->i_ino = get_next_ino();
  inode_init_owner(ino, dir, S_IFLNK | 0777);
  size_t len = std::strlen(body);
  char* copy = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  std::memcpy(copy, body, len + 1);
  ino->i_link = copy;
  ino->i_size = static_cast<loff_t>(len);
  ino->i_op = &simple_symlink_inode_operations;
  d_instantiate(d, ino);
  dentry_get(d);
  return 0;
}

int mem_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* d, unsigned flags) {
  g_log.renames++;
  if (flags & RENAME_EXCHANGE) {
    bool old_is_dir = d_is_dir(old), new_is_dir = d_is_dir(d);
    if (old_dir != new_dir && old_is_dir != new_is_dir) {
      if (old_is_dir) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
      } else {
        drop_nlink(new_dir);
        inc_nlink(old_dir);
      }
    }
    return 0;
  }
  return simple_rename(old_dir, old, new_dir, d, flags);
}

int mem_tmpfile(inode* dir, dentry* d, umode_t mode) {
  inode* ino = new_inode(dir->i_sb);
  if (!ino) return -ENOMEM;
  ino->i_ino = get_next_ino();
  inode_init_owner(ino, dir, mode);
  set_file_ops(ino);
  d_tmpfile(d, ino);
  return 0;
}

const inode_operations dir_iops_table = {
    .lookup = simple_lookup,
    .create = mem_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = mem_symlink,
    .mkdir = mem_mkdir,
    .rmdir = simple_rmdir,
    .mknod = mem_mknod,
    .rename = mem_rename,
    .getattr = simple_getattr,
    .tmpfile = mem_tmpfile,
};

const inode_operations& dir_iops() { return dir_iops_table; }

dentry* make(dentry* dir, const char* name, umode_t mode) {
  dentry* d = d_alloc_name(dir, name);
  if (!d) std::abort();
  d_add(d, nullptr);
  if (mem_mknod(dir->d_inode, d, mode, 0)) std::abort();
  if (S_ISDIR(mode)) inc_nlink(dir->d_inode);
  dput(d);
  return d;
}

}  // namespace

Log& log() { return g_log; }

void adopt_root(const krevo_test::TestFs& fs, bool file_contents) {
  g_log = Log{};
  g_contents = file_contents;
  dentry* root = fs.root();
  root->d_inode->i_op = &dir_iops();
  root->d_inode->i_fop = &simple_dir_operations;
  root->d_inode->i_opflags &= ~(IOP_LOOKUP | IOP_FASTPERM);
  set_nlink(root->d_inode, 2);
  root->d_flags = (root->d_flags & ~DCACHE_ENTRY_TYPE) | d_flags_for_inode(root->d_inode);
}

dentry* mkdir(dentry* dir, const char* name, umode_t mode) { return make(dir, name, S_IFDIR | mode); }
dentry* mkfile(dentry* dir, const char* name, umode_t mode) { return make(dir, name, S_IFREG | mode); }

AsUser::AsUser(kuid_t uid, kgid_t gid, kernel_cap_t caps) {
  new_ = prepare_creds();
  if (!new_) std::abort();
  new_->uid = new_->euid = new_->suid = new_->fsuid = uid;
  new_->gid = new_->egid = new_->sgid = new_->fsgid = gid;
  new_->cap_effective = new_->cap_permitted = caps;
  old_ = override_creds(new_);
}

AsUser::~AsUser() {
  revert_creds(old_);
  put_cred(new_);
}

OwnSignals::OwnSignals() {
  sig_ = static_cast<signal_struct*>(kzalloc(sizeof(signal_struct), GFP_KERNEL));
  sh_ = static_cast<sighand_struct*>(kzalloc(sizeof(sighand_struct), GFP_KERNEL));
  if (!sig_ || !sh_) std::abort();
  old_sig_ = current->signal;
  old_sh_ = current->sighand;
  unsigned long nofile = task_rlimit(current, RLIMIT_NOFILE);
  krevo_test::give_signal_records(current, sig_, sh_);
  sig_->rlim[RLIMIT_NOFILE].rlim_cur = sig_->rlim[RLIMIT_NOFILE].rlim_max = nofile;
}

OwnSignals::~OwnSignals() {
  flush_signals(current);
  current->signal = old_sig_;
  current->sighand = old_sh_;
  kfree(sig_);
  kfree(sh_);
}

dentry* lookup(const char* name) {
  path p;
  if (kern_path(name, 0, &p)) return nullptr;
  dentry* d = p.dentry;
  path_put(&p);
  return d;
}

}  // namespace mem_test
