// The terminal core: terminal drivers and their operation tables, the record of one open
// terminal, ports and their flip buffers.
#pragma once
#include <krevo/atomic.h>
#include <krevo/kref.h>
#include <krevo/list.h>
#include <krevo/llist.h>
#include <krevo/mutex.h>
#include <krevo/rwsem.h>
#include <krevo/spinlock.h>
#include <krevo/termios.h>
#include <krevo/tty_ldisc.h>
#include <krevo/types.h>
#include <krevo/wait.h>
#include <krevo/workqueue.h>

namespace krevo {

struct cdev;
struct device;
struct filp;
struct inode;
struct module;
struct pid;
struct proc_dir_entry;
struct file_operations;
struct tty_port;
struct fasync_struct;
struct task_struct;

constexpr int TTY_MAGIC = 0x5401;
constexpr int TTY_DRIVER_MAGIC = 0x5402;
constexpr int TTY_MAGIC_FREED = static_cast<int>(0xDEADDEAD);

// Driver types and subtypes the core looks at.
constexpr short TTY_DRIVER_TYPE_SYSTEM = 1, TTY_DRIVER_TYPE_CONSOLE = 2, TTY_DRIVER_TYPE_SERIAL = 3,
                TTY_DRIVER_TYPE_PTY = 4;
constexpr short PTY_TYPE_MASTER = 1, PTY_TYPE_SLAVE = 2;
// System drivers: /dev/tty, the virtual-terminal master, the system console.
constexpr short SYSTEM_TYPE_TTY = 1, SYSTEM_TYPE_CONSOLE = 2, SYSTEM_TYPE_SYSCONS = 3;

// Driver flags.
constexpr unsigned long TTY_DRIVER_INSTALLED = 0x0001, TTY_DRIVER_RESET_TERMIOS = 0x0002,
                        TTY_DRIVER_REAL_RAW = 0x0004, TTY_DRIVER_DYNAMIC_DEV = 0x0008,
                        TTY_DRIVER_DEVPTS_MEM = 0x0010, TTY_DRIVER_HARDWARE_BREAK = 0x0020,
                        TTY_DRIVER_DYNAMIC_ALLOC = 0x0040, TTY_DRIVER_UNNUMBERED_NODE = 0x0080;

// Terminal flags (bit numbers of tty_struct::flags).
enum : int {
  TTY_THROTTLED = 0, TTY_IO_ERROR = 1, TTY_OTHER_CLOSED = 2, TTY_EXCLUSIVE = 3, TTY_DO_WRITE_WAKEUP = 5,
  TTY_LDISC_OPEN = 11, TTY_PTY_LOCK = 16, TTY_NO_WRITE_SPLIT = 17, TTY_HUPPED = 18, TTY_LDISC_HALTED = 22,
};

// Flow-change requests of the line discipline.
constexpr int TTY_FLOW_NO_CHANGE = 0, TTY_THROTTLE_SAFE = 1, TTY_UNTHROTTLE_SAFE = 2;

// Flag bytes of received characters.
constexpr char TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4;

struct winsize {
  unsigned short ws_row;
  unsigned short ws_col;
  unsigned short ws_xpixel;
  unsigned short ws_ypixel;
};
static_assert(sizeof(winsize) == 8);

struct tty_driver;
struct tty_struct;

struct tty_operations {
  tty_struct* (*lookup)(tty_driver* driver, filp* file, int idx);
  int (*install)(tty_driver* driver, tty_struct* tty);
  void (*remove)(tty_driver* driver, tty_struct* tty);
  int (*open)(tty_struct* tty, filp* file);
  void (*close)(tty_struct* tty, filp* file);
  void (*shutdown)(tty_struct* tty);
  void (*cleanup)(tty_struct* tty);
  int (*write)(tty_struct* tty, const unsigned char* buf, int count);
  int (*put_char)(tty_struct* tty, unsigned char ch);
  void (*flush_chars)(tty_struct* tty);
  int (*write_room)(tty_struct* tty);
  int (*chars_in_buffer)(tty_struct* tty);
  int (*ioctl)(tty_struct* tty, unsigned cmd, unsigned long arg);
  void* reserved1;
  void (*set_termios)(tty_struct* tty, const termios* old);
  void (*throttle)(tty_struct* tty);
  void (*unthrottle)(tty_struct* tty);
  void (*stop)(tty_struct* tty);
  void (*start)(tty_struct* tty);
  void (*hangup)(tty_struct* tty);
  int (*break_ctl)(tty_struct* tty, int state);
  void (*flush_buffer)(tty_struct* tty);
  void (*set_ldisc)(tty_struct* tty);
  void (*wait_until_sent)(tty_struct* tty, int timeout);
  void (*send_xchar)(tty_struct* tty, char ch);
  int (*tiocmget)(tty_struct* tty);
  int (*tiocmset)(tty_struct* tty, unsigned set, unsigned clear);
  int (*resize)(tty_struct* tty, winsize* ws);
  void* reserved2;
  int (*get_icount)(tty_struct* tty, void* icount);
  const file_operations* proc_fops;
};
static_assert(sizeof(tty_operations) == 31 * sizeof(void*));

struct tty_driver {
  int magic;
  ::krevo::kref kref;
  cdev** cdevs;
  module* owner;
  const char* driver_name;
  const char* name;
  int name_base;
  int major;
  int minor_start;
  unsigned num;
  short type;
  short subtype;
  termios init_termios;
  unsigned long flags;
  proc_dir_entry* proc_entry;
  tty_driver* other;
  tty_struct** ttys;
  tty_port** ports;
  termios** termios_saved;  // the per-line `termios` table
  void* driver_state;
  const tty_operations* ops;
  list_head tty_drivers;
};

// The buffered input of a port: a queue of chunks, the producer writing at the tail.
struct tty_buffer {
  union {
    tty_buffer* next;
    llist_node free;
  };
  int used;
  int size;
  int commit;
  int read;
  int flags;
  // 2 * size bytes follow the header: characters, then (unless normal-only) their flags.
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
  unsigned char* char_buf_ptr(int ofs) { return data() + ofs; }
  char* flag_buf_ptr(int ofs) { return reinterpret_cast<char*>(data()) + ofs + size; }
};
constexpr int TTYB_NORMAL = 1;
constexpr int TTYB_DEFAULT_MEM_LIMIT = 65536;
constexpr int TTYB_ALIGN_MASK = 255;
constexpr int TTY_BUFFER_PAGE = 1792;  // the largest step of one insert

struct tty_bufhead {
  tty_buffer* head;
  work_struct work;
  ::krevo::mutex lock;
  Atomic<int> priority;
  tty_buffer sentinel;
  llist_head free;
  Atomic<int> mem_used;
  int mem_limit;
  tty_buffer* tail;
};

struct tty_port_operations {
  int (*carrier_raised)(tty_port* port);
  void (*dtr_rts)(tty_port* port, int on);
  void (*shutdown)(tty_port* port);
  int (*activate)(tty_port* port, tty_struct* tty);
  void (*destruct)(tty_port* port);
};

// Port flags: a carrier wait ended by a hang-up fails with -EAGAIN.
constexpr unsigned long ASYNC_HUP_NOTIFY = 0x1;
// Internal port flags (bit numbers).
enum : int { TTY_PORT_INITIALIZED = 0, TTY_PORT_SUSPENDED = 1, TTY_PORT_ACTIVE = 2 };
constexpr unsigned ASYNC_CLOSING_WAIT_NONE = 65535;

struct tty_port {
  tty_bufhead buf;
  tty_struct* tty;
  tty_struct* itty;
  const tty_port_operations* ops;
  spinlock_t lock;
  int blocked_open;
  int count;
  wait_queue_head open_wait;
  wait_queue_head delta_msr_wait;
  unsigned long flags;
  unsigned long iflags;
  unsigned char console : 1;
  unsigned char low_latency : 1;
  ::krevo::mutex mutex;
  ::krevo::mutex buf_mutex;
  unsigned char* xmit_buf;
  unsigned close_delay;
  unsigned closing_wait;
  int drain_delay;
  ::krevo::kref kref;
};

struct tty_struct {
  int magic;
  ::krevo::kref kref;
  device* dev;
  tty_driver* driver;
  const tty_operations* ops;
  int index;
  ld_semaphore ldisc_sem;
  tty_ldisc* ldisc;
  ::krevo::mutex atomic_write_lock;
  ::krevo::mutex legacy_mutex;
  ::krevo::mutex throttle_mutex;
  rw_semaphore termios_rwsem;
  ::krevo::mutex winsize_mutex;
  spinlock_t ctrl_lock;
  spinlock_t flow_lock;
  ::krevo::termios termios;
  ::krevo::termios termios_locked;
  char name[64];
  ::krevo::pid* pgrp;
  ::krevo::pid* session;
  unsigned long flags;
  int count;
  ::krevo::winsize winsize;
  unsigned long stopped : 1;
  unsigned long flow_stopped : 1;
  int hw_stopped;
  unsigned char ctrl_status;
  unsigned char packet : 1;
  unsigned receive_room;
  int flow_change;
  tty_struct* link;
  fasync_struct* fasync;
  wait_queue_head write_wait;
  wait_queue_head read_wait;
  work_struct hangup_work;
  void* disc_data;
  void* driver_data;
  spinlock_t files_lock;
  list_head tty_files;
  int closing;
  unsigned char* write_buf;
  int write_cnt;
  work_struct sak_work;
  tty_port* port;
};

// The per-open record, kept as the file's private data.
struct tty_file_private {
  tty_struct* tty;
  filp* file;
  list_head list;
};

// Bit helpers on the flag words.
inline bool tty_test_flag(const tty_struct* tty, int bit) {
  return (__atomic_load_n(&tty->flags, __ATOMIC_ACQUIRE) >> bit) & 1;
}
inline void tty_set_flag(tty_struct* tty, int bit) { __atomic_fetch_or(&tty->flags, 1ul << bit, __ATOMIC_SEQ_CST); }
inline void tty_clear_flag(tty_struct* tty, int bit) {
  __atomic_fetch_and(&tty->flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}
inline bool tty_test_and_set_flag(tty_struct* tty, int bit) {
  return (__atomic_fetch_or(&tty->flags, 1ul << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
inline bool tty_test_and_clear_flag(tty_struct* tty, int bit) {
  return (__atomic_fetch_and(&tty->flags, ~(1ul << bit), __ATOMIC_SEQ_CST) >> bit) & 1;
}
inline bool port_test_iflag(const tty_port* p, int bit) { return (__atomic_load_n(&p->iflags, __ATOMIC_ACQUIRE) >> bit) & 1; }
inline void port_set_iflag(tty_port* p, int bit, bool on) {
  if (on)
    __atomic_fetch_or(&p->iflags, 1ul << bit, __ATOMIC_SEQ_CST);
  else
    __atomic_fetch_and(&p->iflags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}
inline bool tty_port_initialized(const tty_port* p) { return port_test_iflag(p, TTY_PORT_INITIALIZED); }
inline void tty_port_set_initialized(tty_port* p, bool on) { port_set_iflag(p, TTY_PORT_INITIALIZED, on); }
inline bool tty_port_active(const tty_port* p) { return port_test_iflag(p, TTY_PORT_ACTIVE); }
inline void tty_port_set_active(tty_port* p, bool on) { port_set_iflag(p, TTY_PORT_ACTIVE, on); }

// Settings shortcuts.
inline cc_t tty_cc(const tty_struct* t, int i) { return t->termios.c_cc[i]; }
inline bool L_FLAG(const tty_struct* t, tcflag_t f) { return t->termios.c_lflag & f; }
inline bool I_FLAG(const tty_struct* t, tcflag_t f) { return t->termios.c_iflag & f; }
inline bool O_FLAG(const tty_struct* t, tcflag_t f) { return t->termios.c_oflag & f; }
inline bool C_FLAG(const tty_struct* t, tcflag_t f) { return t->termios.c_cflag & f; }
inline cc_t MIN_CHAR(const tty_struct* t) { return t->termios.c_cc[VMIN]; }
inline cc_t TIME_CHAR(const tty_struct* t) { return t->termios.c_cc[VTIME]; }
inline cc_t INTR_CHAR(const tty_struct* t) { return t->termios.c_cc[VINTR]; }
inline cc_t QUIT_CHAR(const tty_struct* t) { return t->termios.c_cc[VQUIT]; }
inline cc_t ERASE_CHAR(const tty_struct* t) { return t->termios.c_cc[VERASE]; }
inline cc_t KILL_CHAR(const tty_struct* t) { return t->termios.c_cc[VKILL]; }
inline cc_t EOF_CHAR(const tty_struct* t) { return t->termios.c_cc[VEOF]; }
inline cc_t START_CHAR(const tty_struct* t) { return t->termios.c_cc[VSTART]; }
inline cc_t STOP_CHAR(const tty_struct* t) { return t->termios.c_cc[VSTOP]; }
inline cc_t SUSP_CHAR(const tty_struct* t) { return t->termios.c_cc[VSUSP]; }
inline cc_t EOL_CHAR(const tty_struct* t) { return t->termios.c_cc[VEOL]; }
inline cc_t EOL2_CHAR(const tty_struct* t) { return t->termios.c_cc[VEOL2]; }
inline cc_t REPRINT_CHAR(const tty_struct* t) { return t->termios.c_cc[VREPRINT]; }
inline cc_t WERASE_CHAR(const tty_struct* t) { return t->termios.c_cc[VWERASE]; }
inline cc_t LNEXT_CHAR(const tty_struct* t) { return t->termios.c_cc[VLNEXT]; }
inline tcflag_t C_BAUD(const tty_struct* t) { return t->termios.c_cflag & CBAUD; }

// --- Drivers ------------------------------------------------------------------------------

extern ::krevo::mutex tty_mutex;
extern list_head tty_drivers;

// A new driver record, or an error pointer (-EINVAL, -ENOMEM).
tty_driver* __tty_alloc_driver(unsigned lines, module* owner, unsigned long flags);
inline tty_driver* alloc_tty_driver(unsigned lines) { return __tty_alloc_driver(lines, nullptr, 0); }
void tty_driver_kref_put(tty_driver* driver);
inline void put_tty_driver(tty_driver* d) { tty_driver_kref_put(d); }
inline tty_driver* tty_driver_kref_get(tty_driver* d) {
  kref_get(&d->kref);
  return d;
}
inline void tty_set_operations(tty_driver* driver, const tty_operations* op) { driver->ops = op; }
[[nodiscard]] int tty_register_driver(tty_driver* driver);
int tty_unregister_driver(tty_driver* driver);
// /proc/tty and its ldiscs listing; a driver's file in /proc/tty/driver, when its
// operations have one.
void proc_tty_init();
void proc_tty_register_driver(tty_driver* driver);
void proc_tty_unregister_driver(tty_driver* driver);
extern proc_dir_entry* proc_tty_driver;
device* tty_register_device(tty_driver* driver, unsigned index, device* parent);
device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent, void* drvdata,
                                 const void* const* attr_grp);
void tty_unregister_device(tty_driver* driver, unsigned index);
// The line's name as its device is named (the pty form for pty drivers); buf holds 64.
void tty_line_name(tty_driver* driver, int index, char* buf);
// The line device of that number in the terminal class, or null.
device* tty_class_find_device(dev_t devt);
dev_t tty_devnum(const tty_struct* tty);
const char* tty_name(const tty_struct* tty);
const char* tty_driver_name(const tty_struct* tty);

// --- Terminal records ---------------------------------------------------------------------

tty_struct* tty_init_dev(tty_driver* driver, int idx);
tty_struct* alloc_tty_struct(tty_driver* driver, int idx);
[[nodiscard]] int tty_standard_install(tty_driver* driver, tty_struct* tty);
void tty_init_termios(tty_struct* tty);
inline tty_struct* tty_kref_get(tty_struct* tty) {
  if (tty) kref_get(&tty->kref);
  return tty;
}
void tty_kref_put(tty_struct* tty);
void release_tty(tty_struct* tty, int idx);
// Frees a record that never got a driver reference (a failed install).
void free_tty_struct(tty_struct* tty);
[[nodiscard]] int tty_alloc_file(filp* file);
void tty_add_file(tty_struct* tty, filp* file);
void tty_free_file(filp* file);
void tty_del_file(filp* file);
int check_tty_count(tty_struct* tty, const char* routine);
int tty_paranoia_check(const tty_struct* tty, const inode* ino, const char* routine);
tty_struct* file_tty(filp* file);

// The terminal lock.
void tty_lock(tty_struct* tty);
[[nodiscard]] int tty_lock_interruptible(tty_struct* tty);
void tty_unlock(tty_struct* tty);
void tty_lock_slave(tty_struct* tty);
void tty_unlock_slave(tty_struct* tty);
inline void tty_set_lock_subclass(tty_struct*) {}

// Hang-up and the secure-attention kill, run from the terminal's work items.
void do_tty_hangup(work_struct* work);
void do_SAK_work(work_struct* work);
void tty_hangup(tty_struct* tty);

// Start-up.
int tty_class_init();

// The "active" attribute of /sys/class/tty/console: the enabled consoles with a terminal,
// at most 16, last first; and the notice that the list changed.
struct device_attribute;
ssize_t show_cons_active(device* dev, device_attribute* attr, char* buf);
void console_sysfs_notify();

// --- Settings, draining, throttling -----------------------------------------------------

int tty_set_termios(tty_struct* tty, termios* new_termios);
int tty_chars_in_buffer(tty_struct* tty);
int tty_write_room(tty_struct* tty);
void tty_driver_flush_buffer(tty_struct* tty);
void tty_wait_until_sent(tty_struct* tty, long timeout);
void tty_throttle(tty_struct* tty);
void tty_unthrottle(tty_struct* tty);
int tty_throttle_safe(tty_struct* tty);
int tty_unthrottle_safe(tty_struct* tty);
speed_t tty_get_baud_rate(tty_struct* tty);
void tty_encode_baud_rate(tty_struct* tty, speed_t ibaud, speed_t obaud);
int tty_put_char(tty_struct* tty, unsigned char c);
void tty_wakeup(tty_struct* tty);
void stop_tty(tty_struct* tty);
void start_tty(tty_struct* tty);
void __stop_tty(tty_struct* tty);
void __start_tty(tty_struct* tty);

// --- Ports ----------------------------------------------------------------------------------

void tty_port_init(tty_port* port);
void tty_port_destroy(tty_port* port);
void tty_port_put(tty_port* port);
tty_struct* tty_port_tty_get(tty_port* port);
void tty_port_tty_set(tty_port* port, tty_struct* tty);
[[nodiscard]] int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty);
void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index);
device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned index, device* parent);
[[nodiscard]] int tty_port_alloc_xmit_buf(tty_port* port);
void tty_port_free_xmit_buf(tty_port* port);
int tty_port_carrier_raised(tty_port* port);
void tty_port_raise_dtr_rts(tty_port* port);
void tty_port_lower_dtr_rts(tty_port* port);
void tty_port_tty_hangup(tty_port* port, bool check_clocal);
void tty_port_tty_wakeup(tty_port* port);
int tty_port_open(tty_port* port, tty_struct* tty, filp* file);
int tty_port_block_til_ready(tty_port* port, tty_struct* tty, filp* file);
int tty_port_close_start(tty_port* port, tty_struct* tty, filp* file);
void tty_port_close_end(tty_port* port, tty_struct* tty);
void tty_port_close(tty_port* port, tty_struct* tty, filp* file);
void tty_port_hangup(tty_port* port);
// The sleep of a close that drains a hardware FIFO, in jiffies, for an output speed.
unsigned long tty_port_drain_jiffies(int drain_delay, speed_t baud);

// Whether the file was hung up (its operations replaced by the hung-up ones).
bool tty_hung_up_p(const filp* file);

// --- Controlling terminals and job control ----------------------------------------------

// The caller's controlling terminal, referenced, or null.
tty_struct* get_current_tty();
// The terminal's foreground process group, referenced, or null.
::krevo::pid* tty_get_pgrp(tty_struct* tty);
// A session leader leaves its terminal: at exit (on_exit 1) or giving it up (0).
void disassociate_ctty(int on_exit);
// The caller gives up its controlling terminal.
void no_tty();
// The task's thread group loses its controlling terminal.
void proc_clear_tty(task_struct* p);
// Every process of the session loses its controlling terminal; tasklist_lock held.
void session_clear_tty(::krevo::pid* session);
// Hangs up the caller's controlling terminal, if any.
void tty_vhangup_self();

}  // namespace krevo
