// Descriptor tables: the small integers user programs call file descriptors, mapped to
// open files with a close-on-exec flag each. Lookups take no lock; changes are made
// under the table's lock; a table that grows is replaced, and the old one is freed after
// a grace period.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/rcupdate.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct filp;
struct task_struct;

// The slots a table starts with (one word of bits), inside its record.
constexpr unsigned NR_OPEN_DEFAULT = 32;

struct fdtable {
  unsigned capacity;
  filp** slots;  // read without locks; every store is a publishing store
  unsigned long* cloexec_bits;
  unsigned long* open_bits;        // allocated: reserved or installed
  unsigned long* full_words_bits;  // one bit per word of open_bits that is all ones
  rcu_head free_head;
};

struct files_struct {
  atomic_t users;
  bool resizing;
  wait_queue_head resize_wait;
  fdtable* table;
  fdtable embedded_table;
  alignas(64) spinlock_t table_lock;
  unsigned next_free_hint;  // no descriptor below it is free
  unsigned long init_cloexec[1];
  unsigned long init_open[1];
  unsigned long init_full_words[1];
  filp* embedded_slots[NR_OPEN_DEFAULT];
};

// The table of the first task and of every kernel thread.
extern files_struct init_files;
// "nr_open": the bound of every table's capacity, and its limits.
extern unsigned sysctl_nr_open;
extern const unsigned sysctl_nr_open_min, sysctl_nr_open_max;

inline fdtable* files_fdtable(files_struct* files) { return rcu_dereference(files->table); }
// The file in slot fd, without a reference (under rcu_read_lock or the table lock).
inline filp* fcheck_files(files_struct* files, unsigned fd) {
  fdtable* fdt = rcu_dereference(files->table);
  if (fd < fdt->capacity) return rcu_dereference(fdt->slots[fd]);
  return nullptr;
}

// The lowest free descriptor in [start, end), reserved (O_CLOEXEC in flags sets its
// close-on-exec bit): the descriptor, -EMFILE or -ENOMEM.
[[nodiscard]] int __alloc_fd(files_struct* files, unsigned start, unsigned end, unsigned flags);
// The same below the caller's RLIMIT_NOFILE in its own table.
[[nodiscard]] int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned fd);
// Installs the file in a descriptor the caller reserved, handing over its reference.
void fd_install(unsigned fd, filp* file);
void __fd_install(files_struct* files, unsigned fd, filp* file);
// -EBADF, or the file's flush result.
int __close_fd(files_struct* files, unsigned fd);
void do_close_on_exec(files_struct* files);
void set_close_on_exec(unsigned fd, bool on);
bool get_close_on_exec(unsigned fd);
[[nodiscard]] int replace_fd(unsigned fd, filp* file, unsigned flags);
int iterate_fd(files_struct* files, unsigned first, int (*f)(const void* data, filp* file, unsigned fd),
               const void* data);

// A copy for a new task (descriptors reserved by an unfinished open are left out), or
// null with *errorp -ENOMEM or -EMFILE.
files_struct* dup_fd(files_struct* oldf, int* errorp);
// Fork: the child shares the parent's table (CLONE_FILES) or gets a copy; 0, -ENOMEM or
// -EMFILE (the child then still points at the parent's table and must not drop it).
[[nodiscard]] int copy_files(unsigned long clone_flags, task_struct* tsk);
files_struct* get_files_struct(task_struct* task);
void put_files_struct(files_struct* files);
void reset_files_struct(files_struct* files);
void exit_files(task_struct* tsk);

// Referenced lookups: null when fd is not installed (fget also for path-only files).
filp* fget(unsigned fd);
filp* fget_raw(unsigned fd);
filp* __fget(unsigned fd, unsigned mask);

// The result of the light lookups: the file, with FDREF_PUT when a reference was taken
// and FDREF_POS_UNLOCK when its position lock was.
constexpr unsigned long FDREF_PUT = 1, FDREF_POS_UNLOCK = 2;
struct fd_ref {
  unsigned long word;
  filp* file() const { return reinterpret_cast<filp*>(word & ~3ul); }
  unsigned long flags() const { return word & 3; }
  explicit operator bool() const { return word != 0; }
};
fd_ref __fdget(unsigned fd);
fd_ref __fdget_raw(unsigned fd);
fd_ref __fdget_pos(unsigned fd);
void __f_unlock_pos(filp* f);
void fd_ref_put(fd_ref ref);
// A light lookup released at the end of its scope.
class fd_guard {
 public:
  explicit fd_guard(fd_ref ref) : ref_(ref) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() { fd_ref_put(ref_); }
  filp* file() const { return ref_.file(); }
  filp* operator->() const { return ref_.file(); }
  explicit operator bool() const { return static_cast<bool>(ref_); }

 private:
  fd_ref ref_;
};

// Makes the table cache (start-up).
void files_cache_init();

// The system calls.
long sys_dup(unsigned fildes);
long sys_dup2(unsigned oldfd, unsigned newfd);
long sys_dup3(unsigned oldfd, unsigned newfd, int flags);

}  // namespace krevo
