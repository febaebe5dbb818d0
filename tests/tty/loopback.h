// A loopback terminal driver for the terminal tests: a driver of a few lines, each with a
// port; what the line discipline writes is captured per line; the write room, the bytes
// still queued and the carrier are set by the test; bytes with flags are fed in as a
// serial driver's interrupt handler would. Records live in kernel memory; include after
// the host's headers and host_errno_off.h.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/tty.h>
#include <krevo/tty_flip.h>

#include "../../drivers/tty/tty_internal.h"
#include "pending_work.h"

namespace tty_test {

using namespace krevo;

constexpr int kLines = 4;
constexpr int kOutCap = 16384;

struct Line {
  tty_port port;
  unsigned char out[kOutCap];  // bytes written, as the wire would carry them
  int out_len;
  int room;  // write room; negative: unlimited
  int queued;  // chars_in_buffer
  int carrier;
  int dtr;  // last dtr_rts state, -1 before any
  int activates, shutdowns, throttles, unthrottles, stops, starts, hangups, flushes, wait_sent,
      set_termios_calls, opens, closes;
  int wait_sent_timeout;
  int writes;  // calls of write
  int max_write;  // largest single write
  unsigned mset, mclear;  // the last tiocmset
};

struct Loopback {
  tty_driver* driver;
  tty_operations ops;
  tty_port_operations port_ops;
  Line line[kLines];
  bool no_port;           // install leaves the port unset and no ports table entry
  bool force_clocal_off;  // set_termios clears CLOCAL
  int open_error;         // driver open result
  tty_struct* last_tty;

  std::string output(int l) const { return std::string(reinterpret_cast<const char*>(line[l].out), line[l].out_len); }
  void clear_output(int l) { line[l].out_len = 0; }
};

inline Loopback* lb_of(tty_struct* tty) { return static_cast<Loopback*>(tty->driver->driver_state); }
inline Line& line_of(tty_struct* tty) { return lb_of(tty)->line[tty->index]; }
inline Line& line_of_port(tty_port* port) { return *reinterpret_cast<Line*>(port); }

inline int lb_write(tty_struct* tty, const unsigned char* buf, int count) {
  Line& l = line_of(tty);
  int n = l.room < 0 ? count : (count < l.room ? count : l.room);
  if (n > kOutCap - l.out_len) n = kOutCap - l.out_len;
  std::memcpy(l.out + l.out_len, buf, n);
  l.out_len += n;
  if (l.room >= 0) l.room -= n;
  l.writes++;
  if (n > l.max_write) l.max_write = n;
  return n;
}
inline int lb_write_room(tty_struct* tty) {
  Line& l = line_of(tty);
  return l.room < 0 ? 65536 : l.room;
}
inline int lb_chars_in_buffer(tty_struct* tty) { return line_of(tty).queued; }
inline int lb_open(tty_struct* tty, filp* file) {
  Loopback* lb = lb_of(tty);
  lb->last_tty = tty;
  line_of(tty).opens++;
  if (lb->open_error) return lb->open_error;
  return tty_port_open(tty->port, tty, file);
}
inline void lb_close(tty_struct* tty, filp* file) {
  line_of(tty).closes++;
  if (tty->port) tty_port_close(tty->port, tty, file);
}
inline void lb_hangup(tty_struct* tty) {
  line_of(tty).hangups++;
  tty_port_hangup(tty->port);
}
inline void lb_throttle(tty_struct* tty) { line_of(tty).throttles++; }
inline void lb_unthrottle(tty_struct* tty) { line_of(tty).unthrottles++; }
inline void lb_stop(tty_struct* tty) { line_of(tty).stops++; }
inline void lb_start(tty_struct* tty) { line_of(tty).starts++; }
inline void lb_flush_buffer(tty_struct* tty) {
  Line& l = line_of(tty);
  l.flushes++;
  l.queued = 0;
}
inline void lb_wait_until_sent(tty_struct* tty, int timeout) {
  Line& l = line_of(tty);
  l.wait_sent++;
  l.wait_sent_timeout = timeout;
}
inline void lb_set_termios(tty_struct* tty, const termios* old) {
  line_of(tty).set_termios_calls++;
  if (lb_of(tty)->force_clocal_off) tty->termios.c_cflag &= ~CLOCAL;
  (void)old;
}
inline int lb_tiocmset(tty_struct* tty, unsigned set, unsigned clear) {
  line_of(tty).mset = set;
  line_of(tty).mclear = clear;
  return 0;
}
inline int lb_install(tty_driver* driver, tty_struct* tty) {
  Loopback* lb = static_cast<Loopback*>(driver->driver_state);
  if (!lb->no_port) tty->port = &lb->line[tty->index].port;
  return tty_standard_install(driver, tty);
}

inline int lb_carrier_raised(tty_port* port) { return line_of_port(port).carrier; }
inline void lb_dtr_rts(tty_port* port, int on) { line_of_port(port).dtr = on; }
inline int lb_activate(tty_port* port, tty_struct*) {
  line_of_port(port).activates++;
  return 0;
}
inline void lb_shutdown(tty_port* port) { line_of_port(port).shutdowns++; }

static_assert(offsetof(Line, port) == 0, "a port is the start of its line");

// A registered loopback driver "ttyL" of kLines lines at the major given (0: dynamic),
// with the standard settings plus CLOCAL and the real-raw flag, N_TTY registered; its
// /proc/tty/driver file has the operations given (none: no file).
inline Loopback* make_loopback(int major = 0, unsigned long flags = TTY_DRIVER_REAL_RAW, int minor_start = 0,
                               const krevo::file_operations* proc_fops = nullptr) {
  n_tty_init();
  auto* lb = static_cast<Loopback*>(kzalloc(sizeof(Loopback), GFP_KERNEL));
  tty_driver* d = __tty_alloc_driver(kLines, nullptr, flags);
  if (IS_ERR(d)) return nullptr;
  lb->driver = d;
  lb->ops.install = lb_install;
  lb->ops.open = lb_open;
  lb->ops.close = lb_close;
  lb->ops.write = lb_write;
  lb->ops.write_room = lb_write_room;
  lb->ops.chars_in_buffer = lb_chars_in_buffer;
  lb->ops.throttle = lb_throttle;
  lb->ops.unthrottle = lb_unthrottle;
  lb->ops.stop = lb_stop;
  lb->ops.start = lb_start;
  lb->ops.hangup = lb_hangup;
  lb->ops.flush_buffer = lb_flush_buffer;
  lb->ops.wait_until_sent = lb_wait_until_sent;
  lb->ops.set_termios = lb_set_termios;
  lb->ops.tiocmset = lb_tiocmset;
  lb->ops.proc_fops = proc_fops;
  lb->port_ops.carrier_raised = lb_carrier_raised;
  lb->port_ops.dtr_rts = lb_dtr_rts;
  lb->port_ops.activate = lb_activate;
  lb->port_ops.shutdown = lb_shutdown;
  for (int i = 0; i < kLines; i++) {
    tty_port_init(&lb->line[i].port);
    lb->line[i].port.ops = &lb->port_ops;
    lb->line[i].room = -1;
    lb->line[i].carrier = 1;
    lb->line[i].dtr = -1;
  }
  d->driver_name = "loopback";
  d->name = "ttyL";
  d->major = major;
  d->minor_start = minor_start;
  d->type = TTY_DRIVER_TYPE_SERIAL;
  d->init_termios = tty_std_termios;
  d->init_termios.c_cflag |= CLOCAL;
  d->driver_state = lb;
  tty_set_operations(d, &lb->ops);
  if (tty_register_driver(d)) return nullptr;
  return lb;
}

// A discipline table carrying only a name; tests fill in the entries they exercise.
inline tty_ldisc_ops named_ldisc(const char* name) {
  tty_ldisc_ops o{};
  o.magic = TTY_LDISC_MAGIC;
  o.name = name;
  return o;
}

inline void destroy_loopback(Loopback* lb) {
  krevo_test::run_pending_work();
  tty_unregister_driver(lb->driver);
  tty_driver_kref_put(lb->driver);
  for (int i = 0; i < kLines; i++) tty_port_destroy(&lb->line[i].port);
  kfree(lb);
}

// An open file of a line: an inode with the line's number and a file on it.
struct OpenFile {
  krevo::inode* ino = nullptr;
  krevo::filp* file = nullptr;
  int err = 0;
  tty_struct* tty() const { return file_tty(file); }
};

inline OpenFile open_dev(krevo::dev_t dev, unsigned flags = O_RDWR, unsigned mode = FM_READ | FM_WRITE) {
  OpenFile f;
  f.ino = static_cast<krevo::inode*>(kzalloc(sizeof(krevo::inode), GFP_KERNEL));
  f.ino->i_rdev = dev;
  f.ino->i_mode = S_IFCHR | 0620;
  f.file = static_cast<filp*>(kzalloc(sizeof(filp), GFP_KERNEL));
  f.file->inode = f.ino;
  f.file->fops = &tty_fops;
  f.file->open_flags = flags;
  f.file->mode = mode;
  f.file->refcount.store(1);  // the test's own reference, never dropped through fput
  f.err = tty_open(f.ino, f.file);
  return f;
}

inline OpenFile open_line(Loopback* lb, int index, unsigned flags = O_RDWR) {
  return open_dev(MKDEV(lb->driver->major, lb->driver->minor_start + index), flags);
}

inline void close_file(OpenFile& f) {
  if (!f.err) f.file->fops->release(f.ino, f.file);
  kfree(f.file);
  kfree(f.ino);
  f.file = nullptr;
  f.ino = nullptr;
  krevo_test::run_pending_work();
}

// Bytes arriving on the wire of a line, all with one flag; pushed and handed to the
// discipline at once.
inline int feed(Loopback* lb, int index, const std::string& bytes, char flag = TTY_NORMAL) {
  tty_port* port = &lb->line[index].port;
  int n = tty_insert_flip_string_fixed_flag(port, reinterpret_cast<const unsigned char*>(bytes.data()), flag,
                                            bytes.size());
  tty_flip_buffer_push(port);
  krevo_test::run_pending_work();
  return n;
}

// Writes through the file; the count written or the error.
inline long write_str(OpenFile& f, const std::string& s) {
  auto* buf = static_cast<char*>(kmalloc(s.size() + 1, GFP_KERNEL));
  std::memcpy(buf, s.data(), s.size());
  long r = f.file->fops->write(f.file, buf, s.size(), &f.file->position);
  kfree(buf);
  return r;
}

// Reads at most n bytes through the file; the text read, the result in *res.
inline std::string read_str(OpenFile& f, size_t n, long* res = nullptr) {
  auto* buf = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
  long r = f.file->fops->read(f.file, buf, n, &f.file->position);
  std::string s = r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
  kfree(buf);
  if (res) *res = r;
  return s;
}

// An ioctl with an argument in kernel memory of type T.
template <typename T>
long ioctl_arg(OpenFile& f, unsigned cmd, T* arg) {
  auto* k = static_cast<T*>(kmalloc(sizeof(T), GFP_KERNEL));
  std::memcpy(static_cast<void*>(k), arg, sizeof(T));
  long r = f.file->fops->unlocked_ioctl(f.file, cmd, reinterpret_cast<unsigned long>(k));
  std::memcpy(static_cast<void*>(arg), k, sizeof(T));
  kfree(k);
  return r;
}

// Changes the line's settings: clears and sets the given bits of each flag word.
inline void change_termios(OpenFile& f, tcflag_t lclear, tcflag_t lset, tcflag_t iclear = 0, tcflag_t iset = 0,
                           tcflag_t oclear = 0, tcflag_t oset = 0);

inline termios get_termios(OpenFile& f) {
  termios t{};
  EXPECT_EQ(ioctl_arg(f, TCGETS2, &t), 0);
  return t;
}
inline void set_termios(OpenFile& f, termios t) { EXPECT_EQ(ioctl_arg(f, TCSETS2, &t), 0); }

inline void change_termios(OpenFile& f, tcflag_t lclear, tcflag_t lset, tcflag_t iclear, tcflag_t iset,
                           tcflag_t oclear, tcflag_t oset) {
  termios t = get_termios(f);
  t.c_lflag = (t.c_lflag & ~lclear) | lset;
  t.c_iflag = (t.c_iflag & ~iclear) | iset;
  t.c_oflag = (t.c_oflag & ~oclear) | oset;
  set_termios(f, t);
}

}  // namespace tty_test
