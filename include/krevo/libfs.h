// The simple file-system library: ready-made operations for small in-memory file
// systems whose directories live in the entry cache.
#pragma once
#include <krevo/fs.h>
#include <krevo/mutex.h>
#include <krevo/spinlock.h>

namespace krevo {

struct vfsmount;

// Small operations.
int simple_getattr(vfsmount* mnt, struct dentry* d, inode_stat* stat);
int always_delete_dentry(const struct dentry* d);
ssize_t generic_read_dir(filp* f, char __user* buf, size_t count, loff_t* pos);
// Emits "." at position 0 and ".." at 1; false when the caller refused one.
bool dir_emit_dots(filp* f, readdir_context* ctx);
int simple_open(struct inode* ino, filp* f);
int noop_fsync(filp* f, loff_t start, loff_t end, int datasync);
int simple_nosetlease(filp* f, long arg, file_lock** lease, void** priv);
const char* simple_get_link(struct dentry* d, struct inode* ino, deferred_call* done);
void kfree_link(void* p);
struct dentry* simple_lookup(struct inode* dir, struct dentry* d, unsigned flags);
int simple_link(struct dentry* old, struct inode* dir, struct dentry* d);
int simple_unlink(struct inode* dir, struct dentry* d);
int simple_rmdir(struct inode* dir, struct dentry* d);
int simple_rename(struct inode* old_dir, struct dentry* old, struct inode* new_dir, struct dentry* d,
                  unsigned flags);
int simple_setattr(struct dentry* d, attr_change* attr);
// Page-cache files with no backing store: a page read is a zero-filled page, and a write
// prepares the page by zeroing what it does not cover.
int simple_readpage(filp* f, page* pg);
int simple_write_begin(filp* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                       void** fsdata);
int simple_write_end(filp* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                     void* fsdata);
// Whether the directory entry has no positive child.
bool simple_empty(struct dentry* d);
[[nodiscard]] int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);

// Directories read from the entry cache through a cursor.
int dcache_dir_open(struct inode* ino, filp* f);
int dcache_dir_close(struct inode* ino, filp* f);
loff_t dcache_dir_lseek(filp* f, loff_t offset, int whence);
int dcache_readdir(filp* f, readdir_context* ctx);

extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const inode_operations simple_symlink_inode_operations;
extern const dentry_operations simple_dentry_operations;
extern const super_operations simple_super_operations;

// A fresh inode of no type (mode 0600) for descriptor-only objects; null without memory.
struct inode* alloc_anon_inode(super_block* sb);

// Permanently empty directories.
void make_empty_dir_inode(struct inode* ino);
bool is_empty_dir_inode(const struct inode* ino);
extern const file_operations empty_dir_operations;
extern const inode_operations empty_dir_inode_operations;

// A file table for simple_fill_super: the index is the inode number (0 and 1 unnamed; an
// empty name ends the table).
struct simple_file_entry {
  const char* name;
  const file_operations* ops;
  umode_t mode;
};
[[nodiscard]] int simple_fill_super(super_block* sb, unsigned long magic, const simple_file_entry* files);

// A pinned internal mount per file-system type.
extern spinlock_t pin_fs_lock;
[[nodiscard]] int simple_pin_fs(fs_type* type, vfsmount** mount, int* count);
void simple_release_fs(vfsmount** mount, int* count);

// Copies between user and kernel buffers at a 64-bit position.
ssize_t simple_read_from_buffer(void __user* to, size_t count, loff_t* ppos, const void* from, size_t available);
ssize_t simple_write_to_buffer(void* to, size_t available, loff_t* ppos, const void __user* from, size_t count);
ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from, size_t available);

// Transaction files: one request written, then its reply read, per open file.
constexpr size_t SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(u32);
struct simple_transaction_argresp {
  u32 size;
  char data[];
};
extern spinlock_t simple_transaction_lock;
char* simple_transaction_get(filp* f, const char __user* buf, size_t size);
void simple_transaction_set(filp* f, size_t n);
ssize_t simple_transaction_read(filp* f, char __user* buf, size_t size, loff_t* pos);
int simple_transaction_release(struct inode* ino, filp* f);

// Attribute files: one number shown and set as text.
constexpr size_t SIMPLE_ATTR_BUF = 24;
struct simple_attr {
  int (*get)(void* data, u64* val);
  int (*set)(void* data, u64 val);
  char get_buf[SIMPLE_ATTR_BUF];
  char set_buf[SIMPLE_ATTR_BUF];
  void* data;
  const char* fmt;
  ::krevo::mutex mutex;
};
int simple_attr_open(struct inode* ino, filp* f, int (*get)(void*, u64*), int (*set)(void*, u64), const char* fmt);
int simple_attr_release(struct inode* ino, filp* f);
ssize_t simple_attr_read(filp* f, char __user* buf, size_t len, loff_t* ppos);
ssize_t simple_attr_write(filp* f, const char __user* buf, size_t len, loff_t* ppos);

// Generic file-handle decoders. A file id is 32-bit words: inode number, generation,
// parent inode number, parent generation; types 1 (inode and generation) and 2 (with the
// parent). None for a short or unknown id, -ESTALE when the getter finds no inode.
constexpr int FILEID_INO32_GEN = 1, FILEID_INO32_GEN_PARENT = 2;
using fh_get_inode_t = struct inode* (*)(super_block* sb, u64 ino, u32 gen);
struct dentry* generic_fh_to_dentry(super_block* sb, const u32* fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode);
struct dentry* generic_fh_to_parent(super_block* sb, const u32* fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode);

}  // namespace krevo
