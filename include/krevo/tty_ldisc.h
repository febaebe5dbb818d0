// Line disciplines: their operation tables, the numbered registry, the per-terminal
// instances, and the line-discipline semaphore that guards switching against users.
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

struct tty_struct;
struct filp;
struct module;
struct poll_table_struct;
struct termios;
struct seq_operations;
struct file_operations;

// --- The line-discipline semaphore ------------------------------------------------------

// A reader/writer lock with timeouts and writer preference. The low 16 bits of `count`
// are the active part (readers holding it, or 1 for a writer); every waiting or writing
// task adds the wait bias.
struct ld_semaphore {
  Atomic<int> count;
  raw_spinlock_t wait_lock;
  unsigned wait_readers;
  list_head read_wait;
  list_head write_wait;
};

constexpr int LDSEM_ACTIVE_MASK = 0xFFFF;
constexpr int LDSEM_UNLOCKED = 0;
constexpr int LDSEM_ACTIVE_BIAS = 1;
constexpr int LDSEM_WAIT_BIAS = -0x10000;
constexpr int LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
constexpr int LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;
static_assert(LDSEM_WRITE_BIAS == -0xFFFF);

void __init_ldsem(ld_semaphore* sem, const char* name);
// 1 when acquired, 0 when the timeout (jiffies; MAX_SCHEDULE_TIMEOUT: none) ran out.
// The sleeps are uninterruptible.
int ldsem_down_read(ld_semaphore* sem, long timeout);
int ldsem_down_write(ld_semaphore* sem, long timeout);
int ldsem_down_read_trylock(ld_semaphore* sem);
int ldsem_down_write_trylock(ld_semaphore* sem);
void ldsem_up_read(ld_semaphore* sem);
void ldsem_up_write(ld_semaphore* sem);

// --- Disciplines ----------------------------------------------------------------------

constexpr int TTY_LDISC_MAGIC = 0x5403;
constexpr int NR_LDISCS = 30;
constexpr int N_TTY = 0;

struct tty_ldisc_ops {
  int magic;
  const char* name;
  int num;
  int flags;
  int (*open)(tty_struct* tty);
  void (*close)(tty_struct* tty);
  void (*flush_buffer)(tty_struct* tty);
  ssize_t (*read)(tty_struct* tty, filp* file, unsigned char __user* buf, size_t nr);
  ssize_t (*write)(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr);
  int (*ioctl)(tty_struct* tty, filp* file, unsigned cmd, unsigned long arg);
  void* reserved;
  void (*set_termios)(tty_struct* tty, const termios* old);
  unsigned (*poll)(tty_struct* tty, filp* file, poll_table_struct* wait);
  int (*hangup)(tty_struct* tty);
  void (*receive_buf)(tty_struct* tty, const unsigned char* cp, const char* fp, int count);
  void (*write_wakeup)(tty_struct* tty);
  void (*dcd_change)(tty_struct* tty, unsigned status);
  int (*receive_buf2)(tty_struct* tty, const unsigned char* cp, const char* fp, int count);
  module* owner;
  int refcount;
};

// One instance attached to one terminal.
struct tty_ldisc {
  tty_ldisc_ops* ops;
  tty_struct* tty;
};

[[nodiscard]] int tty_register_ldisc(int disc, tty_ldisc_ops* new_ldisc);
[[nodiscard]] int tty_unregister_ldisc(int disc);

tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty);
tty_ldisc* tty_ldisc_ref(tty_struct* tty);
void tty_ldisc_deref(tty_ldisc* ld);

// A discipline reference held for a scope (none when the terminal has no discipline).
class [[nodiscard]] LdiscRef {
 public:
  explicit LdiscRef(tty_ldisc* ld) : ld_(ld) {}
  ~LdiscRef() {
    if (ld_) tty_ldisc_deref(ld_);
  }
  LdiscRef(const LdiscRef&) = delete;
  LdiscRef& operator=(const LdiscRef&) = delete;
  tty_ldisc* get() const { return ld_; }
  tty_ldisc* operator->() const { return ld_; }
  explicit operator bool() const { return ld_ != nullptr; }

 private:
  tty_ldisc* ld_;
};

[[nodiscard]] int tty_set_ldisc(tty_struct* tty, int disc);
int tty_ldisc_reinit(tty_struct* tty, int disc);
void tty_ldisc_hangup(tty_struct* tty, bool reinit);
[[nodiscard]] int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty);
void tty_ldisc_release(tty_struct* tty);
void tty_ldisc_init(tty_struct* tty);
void tty_ldisc_deinit(tty_struct* tty);
void tty_ldisc_flush(tty_struct* tty);
// Halts the discipline (write hold on the semaphore): 0, or -EBUSY when the timeout ran out.
int tty_ldisc_lock(tty_struct* tty, unsigned long timeout);
void tty_ldisc_unlock(tty_struct* tty);

// /proc/tty/ldiscs: "name number" for each registered discipline, by number.
extern const seq_operations tty_ldiscs_seq_ops;
extern const file_operations tty_ldiscs_proc_fops;

// N_TTY.
void n_tty_init();
void n_tty_inherit_ops(tty_ldisc_ops* ops);
extern tty_ldisc_ops n_tty_ops;

}  // namespace krevo
