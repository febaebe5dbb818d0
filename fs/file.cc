// Descriptor tables: allocation of the lowest free descriptor, installing, lock-free
// lookups, closing, close-on-exec, the dup calls, and copying and dropping whole tables.
//
// Descriptor numbers are unsigned words here, as the o32 calls pass them: every range
// check compares them unsigned, so a number with its top bit set is simply out of range
// and never reaches table growth as a negative size.
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/task.h>
#include <krevo/vmalloc.h>

namespace krevo {

unsigned sysctl_nr_open = 1024 * 1024;
const unsigned sysctl_nr_open_min = BITS_PER_LONG;
// The largest capacity whose slot array a size_t still measures, in whole words.
const unsigned sysctl_nr_open_max = static_cast<unsigned>((~size_t{0} / sizeof(void*)) & ~(BITS_PER_LONG - 1));

files_struct init_files = {
    .users = {1},
    .resizing = false,
    .resize_wait = {},
    .table = &init_files.embedded_table,
    .embedded_table = {NR_OPEN_DEFAULT, init_files.embedded_slots, init_files.init_cloexec, init_files.init_open,
                       init_files.init_full_words, {}},
    .table_lock = {},
    .next_free_hint = 0,
    .init_cloexec = {0},
    .init_open = {0},
    .init_full_words = {0},
    .embedded_slots = {},
};

namespace {

kmem_cache* files_cachep;

// Bytes of the full-words bitmap of a table of nr slots: one bit per word of open_bits.
constexpr size_t full_words_bytes(unsigned nr) {
  return DIV_ROUND_UP<size_t>(nr, BITS_PER_LONG * BITS_PER_LONG) * sizeof(unsigned long);
}

// Table memory: up to 32 KB ordinary memory without warnings or retries, else (or when
// that fails) virtually contiguous memory.
void* alloc_fdmem(size_t size) {
  if (size <= 32768) {
    void* data = kmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NOWARN | __GFP_NORETRY);
    if (data) return data;
  }
  return vmalloc(size);
}

void __free_fdtable(fdtable* fdt) {
  kvfree(fdt->slots);
  kvfree(fdt->open_bits);
  kfree(fdt);
}

void free_fdtable_rcu(rcu_head* rcu) { __free_fdtable(container_of(rcu, fdtable, free_head)); }

// Copies the first count bits of each bitmap and clears the rest.
void copy_fd_bitmaps(fdtable* nfdt, const fdtable* ofdt, unsigned count) {
  size_t cpy = count / 8, set = (nfdt->capacity - count) / 8;
  memcpy(nfdt->open_bits, ofdt->open_bits, cpy);
  memset(reinterpret_cast<char*>(nfdt->open_bits) + cpy, 0, set);
  memcpy(nfdt->cloexec_bits, ofdt->cloexec_bits, cpy);
  memset(reinterpret_cast<char*>(nfdt->cloexec_bits) + cpy, 0, set);
  cpy = full_words_bytes(count);
  set = full_words_bytes(nfdt->capacity) - cpy;
  memcpy(nfdt->full_words_bits, ofdt->full_words_bits, cpy);
  memset(reinterpret_cast<char*>(nfdt->full_words_bits) + cpy, 0, set);
}

void copy_fdtable(fdtable* nfdt, const fdtable* ofdt) {
  BUG_ON(nfdt->capacity < ofdt->capacity);
  size_t cpy = ofdt->capacity * sizeof(filp*), set = (nfdt->capacity - ofdt->capacity) * sizeof(filp*);
  memcpy(nfdt->slots, ofdt->slots, cpy);
  memset(reinterpret_cast<char*>(nfdt->slots) + cpy, 0, set);
  copy_fd_bitmaps(nfdt, ofdt, ofdt->capacity);
}

// A table that holds descriptor nr: 256 x 2^k slots (a kilobyte of slot pointers rounded
// up to a power of two above nr / 256), at most nr_open rounded up to a whole word.
fdtable* alloc_fdtable(unsigned nr) {
  constexpr unsigned per_kb = 1024 / sizeof(filp*);
  nr /= per_kb;
  nr = (nr == 0 ? 1u : 2u << (31 - __builtin_clz(nr))) * per_kb;
  if (unlikely(nr > sysctl_nr_open)) nr = ((sysctl_nr_open - 1) | (BITS_PER_LONG - 1)) + 1;

  auto* fdt = static_cast<fdtable*>(kmalloc(sizeof(fdtable), GFP_KERNEL_ACCOUNT));
  if (!fdt) return nullptr;
  fdt->capacity = nr;
  fdt->slots = static_cast<filp**>(alloc_fdmem(nr * sizeof(filp*)));
  if (!fdt->slots) {
    kfree(fdt);
    return nullptr;
  }
  size_t bytes = max<size_t>(2 * nr / 8 + full_words_bytes(nr), 64);
  char* data = static_cast<char*>(alloc_fdmem(bytes));
  if (!data) {
    kvfree(fdt->slots);
    kfree(fdt);
    return nullptr;
  }
  fdt->open_bits = reinterpret_cast<unsigned long*>(data);
  fdt->cloexec_bits = reinterpret_cast<unsigned long*>(data + nr / 8);
  fdt->full_words_bits = reinterpret_cast<unsigned long*>(data + 2 * nr / 8);
  return fdt;
}

// Replaces the table by one that holds nr (lock held on entry and on return, dropped
// meanwhile): 1 when replaced, or an error.
int expand_fdtable(files_struct* files, unsigned nr) {
  spin_unlock(&files->table_lock);
  fdtable* nfdt = alloc_fdtable(nr);
  // Every installer that did not see `resizing` has finished its store by the end of
  // this grace period, so the copy below holds it.
  if (atomic_read(&files->users) > 1) synchronize_sched();
  spin_lock(&files->table_lock);
  if (!nfdt) return -ENOMEM;
  if (unlikely(nfdt->capacity <= nr)) {  // nr_open was lowered meanwhile
    __free_fdtable(nfdt);
    return -EMFILE;
  }
  fdtable* cur = files->table;
  BUG_ON(nr < cur->capacity);
  copy_fdtable(nfdt, cur);
  rcu_assign_pointer(files->table, nfdt);
  if (cur != &files->embedded_table) call_rcu(&cur->free_head, free_fdtable_rcu);
  smp_wmb();
  return 1;
}

// Makes room for descriptor nr (lock held; dropped while a table is made): 0 when there
// was room, 1 when the lock was dropped (the table may have changed), or an error.
int expand_files(files_struct* files, unsigned nr) {
  int expanded = 0;
  for (;;) {
    fdtable* fdt = files->table;
    if (nr < fdt->capacity) return expanded;
    if (nr >= sysctl_nr_open) return -EMFILE;
    if (!unlikely(files->resizing)) break;
    expanded = 1;
    spin_unlock(&files->table_lock);
    wait_event(files->resize_wait, [files] { return !READ_ONCE(files->resizing); });
    spin_lock(&files->table_lock);
  }
  files->resizing = true;
  expanded = expand_fdtable(files, nr);
  files->resizing = false;
  wake_up_all(&files->resize_wait);
  return expanded;
}

inline void __set_close_on_exec(unsigned fd, fdtable* fdt) { __set_bit(fd, fdt->cloexec_bits); }
inline void __clear_close_on_exec(unsigned fd, fdtable* fdt) {
  if (test_bit(fd, fdt->cloexec_bits)) __clear_bit(fd, fdt->cloexec_bits);
}
inline void __set_open_fd(unsigned fd, fdtable* fdt) {
  __set_bit(fd, fdt->open_bits);
  fd /= BITS_PER_LONG;
  if (!~fdt->open_bits[fd]) __set_bit(fd, fdt->full_words_bits);
}
inline void __clear_open_fd(unsigned fd, fdtable* fdt) {
  __clear_bit(fd, fdt->open_bits);
  __clear_bit(fd / BITS_PER_LONG, fdt->full_words_bits);
}
inline bool fd_is_open(unsigned fd, const fdtable* fdt) { return test_bit(fd, fdt->open_bits); }

// 32 x (the index of the last word with an open descriptor + 1), at least 32.
unsigned count_open_files(const fdtable* fdt) {
  unsigned i;
  for (i = fdt->capacity / BITS_PER_LONG; i > 0;)
    if (fdt->open_bits[--i]) break;
  return (i + 1) * BITS_PER_LONG;
}

// The first free descriptor at or after start, skipping full words; capacity if none.
unsigned find_next_fd(const fdtable* fdt, unsigned start) {
  unsigned maxfd = fdt->capacity, maxbit = maxfd / BITS_PER_LONG;
  unsigned bitbit = static_cast<unsigned>(find_next_zero_bit(fdt->full_words_bits, maxbit, start / BITS_PER_LONG)) *
                    BITS_PER_LONG;
  if (bitbit >= maxfd) return maxfd;
  if (bitbit > start) start = bitbit;
  return static_cast<unsigned>(find_next_zero_bit(fdt->open_bits, maxfd, start));
}

void __put_unused_fd(files_struct* files, unsigned fd) {
  __clear_open_fd(fd, files->table);
  if (fd < files->next_free_hint) files->next_free_hint = fd;
}

// Installs file in fd (lock held, table grown to hold fd; releases the lock).
int do_dup2(files_struct* files, filp* file, unsigned fd, unsigned flags) {
  fdtable* fdt = files->table;
  filp* tofree = fdt->slots[fd];
  // Reserved by an open still in progress in another thread.
  if (!tofree && fd_is_open(fd, fdt)) {
    spin_unlock(&files->table_lock);
    return -EBUSY;
  }
  get_file(file);
  rcu_assign_pointer(fdt->slots[fd], file);
  __set_open_fd(fd, fdt);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  spin_unlock(&files->table_lock);
  if (tofree) (void)filp_close(tofree, files);
  return static_cast<int>(fd);
}

unsigned long nofile_limit() { return task_rlimit(current, RLIMIT_NOFILE); }

bool inc_not_zero(Atomic<long>& count) {
  long c = count.load(mo::relaxed);
  while (c) {
    if (count.compare_exchange(c, c + 1, mo::acq_rel)) return true;
  }
  return false;
}

// Closes every file of a table whose last user is gone.
fdtable* close_files(files_struct* files) {
  fdtable* fdt = files->table;
  for (unsigned i = 0;; i++) {
    unsigned j = i * BITS_PER_LONG;
    if (j >= fdt->capacity) break;
    for (unsigned long set = fdt->open_bits[i]; set; j++, set >>= 1) {
      if (!(set & 1)) continue;
      filp* file = __atomic_exchange_n(&fdt->slots[j], static_cast<filp*>(nullptr), __ATOMIC_ACQ_REL);
      if (file) {
        (void)filp_close(file, files);
        cond_resched();
      }
    }
  }
  return fdt;
}

}  // namespace

int __alloc_fd(files_struct* files, unsigned start, unsigned end, unsigned flags) {
  spin_lock(&files->table_lock);
  int error;
  fdtable* fdt;
  unsigned fd;
  for (;;) {
    fdt = files->table;
    fd = max(start, files->next_free_hint);
    if (fd < fdt->capacity) fd = find_next_fd(fdt, fd);
    error = -EMFILE;
    if (fd >= end) goto out;
    error = expand_files(files, fd);
    if (error < 0) goto out;
    if (!error) break;
  }
  fdt = files->table;
  if (start <= files->next_free_hint) files->next_free_hint = fd + 1;
  __set_open_fd(fd, fdt);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  error = static_cast<int>(fd);
  if (unlikely(fdt->slots[fd] != nullptr)) {
    pr_warn("alloc_fd: slot %d not NULL!\n", fd);
    rcu_assign_pointer(fdt->slots[fd], static_cast<filp*>(nullptr));
  }
out:
  spin_unlock(&files->table_lock);
  return error;
}

int get_unused_fd_flags(unsigned flags) { return __alloc_fd(current->files, 0, nofile_limit(), flags); }

void put_unused_fd(unsigned fd) {
  files_struct* files = current->files;
  SpinLockGuard g(files->table_lock);
  __put_unused_fd(files, fd);
}

void __fd_install(files_struct* files, unsigned fd, filp* file) {
  rcu_read_lock_sched();
  while (unlikely(READ_ONCE(files->resizing))) {
    rcu_read_unlock_sched();
    wait_event(files->resize_wait, [files] { return !READ_ONCE(files->resizing); });
    rcu_read_lock_sched();
  }
  smp_rmb();  // pairs with the resizer's barrier after publishing the table
  fdtable* fdt = rcu_dereference(files->table);
  BUG_ON(fdt->slots[fd] != nullptr);
  rcu_assign_pointer(fdt->slots[fd], file);
  rcu_read_unlock_sched();
}

void fd_install(unsigned fd, filp* file) { __fd_install(current->files, fd, file); }

int __close_fd(files_struct* files, unsigned fd) {
  spin_lock(&files->table_lock);
  fdtable* fdt = files->table;
  filp* file = fd < fdt->capacity ? fdt->slots[fd] : nullptr;
  if (!file) {
    spin_unlock(&files->table_lock);
    return -EBADF;
  }
  rcu_assign_pointer(fdt->slots[fd], static_cast<filp*>(nullptr));
  __clear_close_on_exec(fd, fdt);
  __put_unused_fd(files, fd);
  spin_unlock(&files->table_lock);
  return filp_close(file, files);
}

void do_close_on_exec(files_struct* files) {
  spin_lock(&files->table_lock);
  for (unsigned i = 0;; i++) {
    fdtable* fdt = files->table;  // may have grown while the lock was dropped
    unsigned fd = i * BITS_PER_LONG;
    if (fd >= fdt->capacity) break;
    unsigned long set = fdt->cloexec_bits[i];
    if (!set) continue;
    fdt->cloexec_bits[i] = 0;
    for (; set; fd++, set >>= 1) {
      if (!(set & 1)) continue;
      filp* file = fdt->slots[fd];
      if (!file) continue;
      rcu_assign_pointer(fdt->slots[fd], static_cast<filp*>(nullptr));
      __put_unused_fd(files, fd);
      spin_unlock(&files->table_lock);
      (void)filp_close(file, files);
      cond_resched();
      spin_lock(&files->table_lock);
      fdt = files->table;
    }
  }
  spin_unlock(&files->table_lock);
}

void set_close_on_exec(unsigned fd, bool on) {
  files_struct* files = current->files;
  SpinLockGuard g(files->table_lock);
  if (on)
    __set_close_on_exec(fd, files->table);
  else
    __clear_close_on_exec(fd, files->table);
}

bool get_close_on_exec(unsigned fd) {
  files_struct* files = current->files;
  rcu_read_lock();
  bool res = test_bit(fd, files_fdtable(files)->cloexec_bits);
  rcu_read_unlock();
  return res;
}

int replace_fd(unsigned fd, filp* file, unsigned flags) {
  files_struct* files = current->files;
  if (!file) return __close_fd(files, fd);
  if (fd >= nofile_limit()) return -EBADF;
  spin_lock(&files->table_lock);
  int err = expand_files(files, fd);
  if (unlikely(err < 0)) {
    spin_unlock(&files->table_lock);
    return err;
  }
  return do_dup2(files, file, fd, flags);
}

int iterate_fd(files_struct* files, unsigned n, int (*f)(const void*, filp*, unsigned), const void* p) {
  if (!files) return 0;
  int res = 0;
  SpinLockGuard g(files->table_lock);
  for (fdtable* fdt = files->table; n < fdt->capacity; n++) {
    filp* file = fdt->slots[n];
    if (!file) continue;
    res = f(p, file, n);
    if (res) break;
  }
  return res;
}

files_struct* dup_fd(files_struct* oldf, int* errorp) {
  *errorp = -ENOMEM;
  auto* newf = static_cast<files_struct*>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
  if (!newf) return nullptr;
  atomic_set(&newf->users, 1);
  spin_lock_init(&newf->table_lock);
  newf->resizing = false;
  init_waitqueue_head(&newf->resize_wait);
  newf->next_free_hint = 0;
  fdtable* new_fdt = &newf->embedded_table;
  new_fdt->capacity = NR_OPEN_DEFAULT;
  new_fdt->cloexec_bits = newf->init_cloexec;
  new_fdt->open_bits = newf->init_open;
  new_fdt->full_words_bits = newf->init_full_words;
  new_fdt->slots = newf->embedded_slots;

  spin_lock(&oldf->table_lock);
  fdtable* old_fdt = oldf->table;
  unsigned open_files = count_open_files(old_fdt);
  // A larger table is made with the old table's lock dropped, so the old table may grow
  // meanwhile: count again until the new one is large enough.
  while (unlikely(open_files > new_fdt->capacity)) {
    spin_unlock(&oldf->table_lock);
    if (new_fdt != &newf->embedded_table) __free_fdtable(new_fdt);
    new_fdt = alloc_fdtable(open_files - 1);
    if (!new_fdt) {
      *errorp = -ENOMEM;
      kmem_cache_free(files_cachep, newf);
      return nullptr;
    }
    if (unlikely(new_fdt->capacity < open_files)) {
      __free_fdtable(new_fdt);
      *errorp = -EMFILE;
      kmem_cache_free(files_cachep, newf);
      return nullptr;
    }
    spin_lock(&oldf->table_lock);
    old_fdt = oldf->table;
    open_files = count_open_files(old_fdt);
  }

  copy_fd_bitmaps(new_fdt, old_fdt, open_files);
  for (unsigned i = 0; i < open_files; i++) {
    filp* f = old_fdt->slots[i];
    if (f)
      get_file(f);
    else
      __clear_open_fd(i, new_fdt);  // reserved by an unfinished open: not carried over
    rcu_assign_pointer(new_fdt->slots[i], f);
  }
  spin_unlock(&oldf->table_lock);
  memset(new_fdt->slots + open_files, 0, (new_fdt->capacity - open_files) * sizeof(filp*));
  rcu_assign_pointer(newf->table, new_fdt);
  return newf;
}

files_struct* get_files_struct(task_struct* task) {
  task_lock(task);
  files_struct* files = task->files;
  if (files) atomic_inc(&files->users);
  task_unlock(task);
  return files;
}

void put_files_struct(files_struct* files) {
  if (!atomic_dec_and_test(&files->users)) return;
  fdtable* fdt = close_files(files);
  if (fdt != &files->embedded_table) __free_fdtable(fdt);
  kmem_cache_free(files_cachep, files);
}

void reset_files_struct(files_struct* files) {
  task_struct* tsk = current;
  files_struct* old = tsk->files;
  task_lock(tsk);
  tsk->files = files;
  task_unlock(tsk);
  put_files_struct(old);
}

int copy_files(unsigned long clone_flags, task_struct* tsk) {
  files_struct* oldf = current->files;
  // Tasks without a table (none yet at start-up) make children without one.
  if (!oldf) return 0;
  if (clone_flags & CLONE_FILES) {
    atomic_inc(&oldf->users);
    return 0;
  }
  int error = 0;
  files_struct* newf = dup_fd(oldf, &error);
  if (!newf) return error;
  tsk->files = newf;
  return 0;
}

void exit_files(task_struct* tsk) {
  files_struct* files = tsk->files;
  if (!files) return;
  task_lock(tsk);
  tsk->files = nullptr;
  task_unlock(tsk);
  put_files_struct(files);
}

filp* __fget(unsigned fd, unsigned mask) {
  files_struct* files = current->files;
  filp* file;
  rcu_read_lock();
  for (;;) {
    file = fcheck_files(files, fd);
    if (!file) break;
    if (file->mode & mask) {
      file = nullptr;
      break;
    }
    // A count already at zero belongs to a file being released after a close or dup2
    // here: read the slot again, which now holds its successor or nothing.
    if (inc_not_zero(file->refcount)) break;
  }
  rcu_read_unlock();
  return file;
}

filp* fget(unsigned fd) { return __fget(fd, FM_PATH); }
filp* fget_raw(unsigned fd) { return __fget(fd, 0); }

namespace {

// Without other users of the table nobody can close fd meanwhile: no reference needed.
fd_ref __fget_light(unsigned fd, unsigned mask) {
  files_struct* files = current->files;
  if (atomic_read(&files->users) == 1) {
    fdtable* fdt = files->table;
    filp* file = fd < fdt->capacity ? fdt->slots[fd] : nullptr;
    if (!file || (file->mode & mask)) return {0};
    return {reinterpret_cast<unsigned long>(file)};
  }
  filp* file = __fget(fd, mask);
  if (!file) return {0};
  return {reinterpret_cast<unsigned long>(file) | FDREF_PUT};
}

}  // namespace

fd_ref __fdget(unsigned fd) { return __fget_light(fd, FM_PATH); }
fd_ref __fdget_raw(unsigned fd) { return __fget_light(fd, 0); }

fd_ref __fdget_pos(unsigned fd) {
  fd_ref v = __fdget(fd);
  filp* file = v.file();
  if (file && (file->mode & FM_ATOMIC_POS) && file_count(file) > 1) {
    v.word |= FDREF_POS_UNLOCK;
    mutex_lock(&file->f_pos_lock);
  }
  return v;
}

void __f_unlock_pos(filp* f) { mutex_unlock(&f->f_pos_lock); }

void fd_ref_put(fd_ref ref) {
  if (ref.flags() & FDREF_POS_UNLOCK) __f_unlock_pos(ref.file());
  if (ref.flags() & FDREF_PUT) fput(ref.file());
}

long sys_dup3(unsigned oldfd, unsigned newfd, int flags) {
  files_struct* files = current->files;
  if (static_cast<unsigned>(flags) & ~O_CLOEXEC) return -EINVAL;
  if (unlikely(oldfd == newfd)) return -EINVAL;
  if (newfd >= nofile_limit()) return -EBADF;
  spin_lock(&files->table_lock);
  int err = expand_files(files, newfd);
  filp* file = fcheck_files(files, oldfd);
  if (unlikely(!file) || err == -EMFILE) {
    spin_unlock(&files->table_lock);
    return -EBADF;
  }
  if (unlikely(err < 0)) {
    spin_unlock(&files->table_lock);
    return err;
  }
  return do_dup2(files, file, newfd, static_cast<unsigned>(flags));
}

long sys_dup2(unsigned oldfd, unsigned newfd) {
  if (unlikely(newfd == oldfd)) {
    files_struct* files = current->files;
    rcu_read_lock();
    long retval = fcheck_files(files, oldfd) ? static_cast<long>(oldfd) : -EBADF;
    rcu_read_unlock();
    return retval;
  }
  return sys_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned fildes) {
  filp* file = fget_raw(fildes);
  if (!file) return -EBADF;
  int ret = get_unused_fd_flags(0);
  if (ret >= 0)
    fd_install(static_cast<unsigned>(ret), file);
  else
    fput(file);
  return ret;
}

void files_cache_init() {
  files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0,
                                   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

}  // namespace krevo
