#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "pagecache_support.h"
#include "test_fs.h"
#include <krevo/fdtable.h>
#include <krevo/errno.h>
#include <krevo/percpu.h>
#include <krevo/radix-tree.h>
#include <krevo/stat.h>
#include <krevo/uio.h>
#include <krevo/writeback.h>

namespace pagecache_test {

using namespace krevo;

namespace {

krevo_test::TestFs g_fs;
StoreLog g_log;
std::vector<std::uint8_t> g_bytes;
bool g_own_files;

// Reads a page from the store at once; a scripted failure ends the read with -EIO.
int store_readpage(filp*, page* pg) {
  g_log.reads.push_back(pg->index);
  if (PageReadahead(pg)) g_log.markers.push_back(pg->index);
  if (g_log.fail_read.count(pg->index)) {
    page_endio(pg, false, -EIO);
    return 0;
  }
  std::uint64_t off = static_cast<std::uint64_t>(pg->index) << PAGE_SHIFT;
  std::size_t n = off < g_bytes.size() ? std::min<std::size_t>(PAGE_SIZE, g_bytes.size() - off) : 0;
  char* kaddr = static_cast<char*>(page_address(pg));
  if (n) std::memcpy(kaddr, g_bytes.data() + off, n);
  std::memset(kaddr + n, 0, PAGE_SIZE - n);
  page_endio(pg, false, 0);
  return 0;
}

int store_readpages(filp* f, address_space* mapping, list_head* pages, unsigned nr_pages) {
  g_log.readpages_counts.push_back(nr_pages);
  for (unsigned i = 0; i < nr_pages; i++) {
    page* pg = list_entry(pages->prev, page, lru);
    list_del(&pg->lru);
    if (!add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL)) (void)store_readpage(f, pg);
    put_page(pg);
  }
  return 0;
}

int store_write_begin(filp*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                      void**) {
  page* pg = grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), flags);
  if (!pg) return -ENOMEM;
  *pagep = pg;
  if (!PageUptodate(pg) && len != PAGE_SIZE) {
    // A partial write: the rest of the page comes from the store first.
    (void)store_readpage(nullptr, pg);
    lock_page(pg);
  }
  return 0;
}

int store_write_end(filp*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* pg, void*) {
  if (!PageUptodate(pg) && copied == PAGE_SIZE) SetPageUptodate(pg);
  inode* ino = mapping->host;
  if (pos + copied > ino->i_size) i_size_write(ino, pos + copied);
  (void)set_page_dirty(pg);
  unlock_page(pg);
  put_page(pg);
  return static_cast<int>(copied);
}

// Direct I/O: writes straight into the store.
long store_direct_IO(kiocb* iocb, iov_iter* iter) {
  if (iov_iter_rw(iter) != WRITE) return -EINVAL;
  g_log.direct_writes++;
  std::size_t n = iov_iter_count(iter);
  std::uint64_t pos = static_cast<std::uint64_t>(iocb->pos);
  if (g_bytes.size() < pos + n) g_bytes.resize(pos + n);
  return static_cast<long>(copy_from_iter(g_bytes.data() + pos, n, iter));
}

int store_writepages(address_space*, writeback_control*) {
  g_log.writepages_calls++;
  return g_log.writepages_error;
}

const address_operations store_aops = {.readpage = store_readpage,
                                       .writepages = store_writepages,
                                       .write_begin = store_write_begin,
                                       .write_end = store_write_end,
                                       .direct_IO = store_direct_IO};
const address_operations store_aops_readpages = {.readpage = store_readpage,
                                                 .writepages = store_writepages,
                                                 .readpages = store_readpages,
                                                 .write_begin = store_write_begin,
                                                 .write_end = store_write_end};

const file_operations store_fops = {.read_iter = generic_file_read_iter, .write_iter = generic_file_write_iter};

}  // namespace

StoreLog& store_log() { return g_log; }
std::vector<std::uint8_t>& store_bytes() { return g_bytes; }

Board::Board() {
  env_.run([] {
    for (unsigned cpu = 0; cpu < krevo::NR_CPUS; cpu++) *per_cpu_ptr(krevo::radix_tree_preloads, cpu) = {};
    krevo::radix_tree_init();
    krevo::pagecache_init();
    krevo_test::bring_up_tasks();
    krevo_test::bring_up_vfs();
    g_fs = krevo_test::make_test_fs();
    g_fs.sb->s_maxbytes = 0x7fffffffffffffffll;
    g_log = StoreLog{};
  });
}

Board::~Board() {
  env_.run([] {
    krevo_test::tear_down_vfs();
    if (g_own_files) current->files = nullptr;
    g_own_files = false;
  });
}

filp* store_file(loff_t size, unsigned mode) {
  static unsigned serial;
  char name[24];
  std::snprintf(name, sizeof(name), "store-%u", ++serial);
  dentry* d = krevo_test::add_entry(g_fs, g_fs.root(), name, S_IFREG | 0644);
  inode* ino = d->d_inode;
  ino->i_blkbits = PAGE_SHIFT;
  ino->i_mapping->a_ops = g_log.use_readpages ? &store_aops_readpages : &store_aops;
  i_size_write(ino, size);
  g_bytes.assign(static_cast<std::size_t>(size), 0);
  for (std::size_t i = 0; i < g_bytes.size(); i++) g_bytes[i] = store_byte(i);
  filp* f = krevo_test::open_entry(g_fs, d, mode, &store_fops);
  dput(d);
  file_ra_state_init(&f->readahead, f->mapping);
  return f;
}

int install(filp* f) {
  if (!current->files) {
    // A descriptor table of the task's own, dropped with the board.
    int err = 0;
    current->files = dup_fd(&init_files, &err);
    BUG_ON(!current->files);
    g_own_files = true;
  }
  int fd = get_unused_fd_flags(0);
  if (fd >= 0) fd_install(static_cast<unsigned>(fd), f);
  return fd;
}

}  // namespace pagecache_test
