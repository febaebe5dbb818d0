// Page-cache test support: a mapping in kernel memory, pages and shadow entries put into
// it, and emptying it again. Kernel context; include after the host's headers and
// host_errno_off.h.
#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "krevo_test.h"
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/pagemap.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/swap.h>

namespace pagecache_test {

// A board whose start-up went as far as the page cache: the tree nodes' cache and the
// page wait table.
class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  krevo_test::KernelEnv& env() { return env_; }

 private:
  krevo_test::KernelEnv env_;
};

// What a store file's page operations did and are told to do. The store's bytes live on
// the host side; the operations copy them into and out of cache pages.
struct StoreLog {
  std::vector<unsigned long> reads;        // indices read, in order
  std::vector<unsigned long> markers;      // indices found carrying the read-ahead marker when read
  std::vector<unsigned> readpages_counts;  // pages per read-pages call
  std::set<unsigned long> fail_read;       // indices whose read ends with -EIO
  int writepages_calls = 0;
  int direct_writes = 0;
  int writepages_error = 0;                // what write-pages answers
  bool use_readpages = false;              // offer the read-pages operation
};
StoreLog& store_log();
// The store's bytes (read pages copy from it).
std::vector<std::uint8_t>& store_bytes();
// The byte pattern a new store file holds at offset n.
inline std::uint8_t store_byte(std::uint64_t n) { return static_cast<std::uint8_t>(n * 7 + (n >> 12)); }

// A regular file of `size` bytes on the board's test instance whose page operations work
// on the store (filled with store_byte), its read-ahead state as opening sets it, and
// the generic buffered read and write as its read and write operations. The caller holds
// the one reference.
krevo::filp* store_file(krevo::loff_t size, unsigned mode = krevo::FM_READ | krevo::FM_WRITE);
// A descriptor of the calling task for the file (taking over the caller's reference).
int install(krevo::filp* f);

// The shadow entry with the given payload (bit 1 set).
inline void* shadow(std::uintptr_t payload) { return reinterpret_cast<void*>(payload << 2 | 2); }

class Mapping {
 public:
  explicit Mapping(const krevo::address_operations* ops = nullptr) {
    m_ = static_cast<krevo::address_space*>(krevo::kzalloc(sizeof(krevo::address_space), krevo::GFP_KERNEL));
    krevo::address_space_init_once(m_);
    m_->a_ops = ops;
    m_->gfp_mask = krevo::GFP_HIGHUSER_MOVABLE;
  }
  ~Mapping() { krevo::kfree(m_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  krevo::address_space* get() const { return m_; }
  krevo::address_space* operator->() const { return m_; }

  // A new up-to-date page at index, unlocked, on the LRU; the cache holds the only
  // reference.
  krevo::page* add(unsigned long index) {
    krevo::page* pg = krevo::alloc_page(krevo::GFP_KERNEL);
    BUG_ON(krevo::add_to_page_cache_lru(pg, m_, index, krevo::GFP_KERNEL) != 0);
    krevo::SetPageUptodate(pg);
    krevo::unlock_page(pg);
    krevo::lru_add_drain();
    krevo::put_page(pg);
    return pg;
  }

  // Stores a shadow entry where no page is, as eviction leaves one.
  void put_shadow(unsigned long index, std::uintptr_t payload) {
    krevo::SpinLockIrq g(m_->tree_lock);
    BUG_ON(krevo::radix_tree_insert(&m_->page_tree, index, shadow(payload)) != 0);
    m_->nrexceptional++;
  }

  void tag(unsigned long index, unsigned tag) {
    krevo::SpinLockIrq g(m_->tree_lock);
    krevo::radix_tree_tag_set(&m_->page_tree, index, tag);
  }

  // Drops every page and shadow entry.
  void truncate_all() {
    krevo::page* entries[16];
    unsigned long indices[16];
    unsigned n;
    while ((n = krevo::find_get_entries(m_, 0, 16, entries, indices)) != 0) {
      for (unsigned i = 0; i < n; i++) {
        if (krevo::radix_tree_exceptional_entry(entries[i])) {
          krevo::SpinLockIrq g(m_->tree_lock);
          krevo::radix_tree_delete(&m_->page_tree, indices[i]);
          m_->nrexceptional--;
          continue;
        }
        krevo::lock_page(entries[i]);
        krevo::delete_from_page_cache(entries[i]);
        krevo::unlock_page(entries[i]);
        krevo::put_page(entries[i]);
      }
    }
  }

 private:
  krevo::address_space* m_;
};

}  // namespace pagecache_test
