// N_TTY, the default line discipline: canonical and raw input with echo, signal and flow
// control characters, and throttling of the driver (the receive half); reads by line or by
// VMIN/VTIME, writes with output processing, poll and the queue-size ioctls (the user
// half). The read ring is single-producer, single-consumer without a lock: the receive
// path writes only the head indices, the reader only read_tail, each published with
// release ordering.
#include <krevo/bitops.h>
#include <krevo/ctype.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/poll.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/string.h>
#include <krevo/tty_flip.h>
#include <krevo/uaccess.h>
#include <krevo/vmalloc.h>
#include <krevo/wait.h>

#include "tty_internal.h"

namespace krevo {

namespace {

constexpr unsigned N_TTY_BUF_SIZE = 4096;
constexpr unsigned WAKEUP_CHARS = 256;
constexpr unsigned TTY_THRESHOLD_THROTTLE = 128;
constexpr unsigned TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr unsigned ECHO_OP_START = 0xFF, ECHO_OP_MOVE_BACK_COL = 0x80, ECHO_OP_SET_CANON_COL = 0x81,
                   ECHO_OP_ERASE_TAB = 0x82;
constexpr unsigned ECHO_COMMIT_WATERMARK = 256;
constexpr unsigned ECHO_BLOCK = 256;
constexpr unsigned ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
static_assert(ECHO_DISCARD_WATERMARK == 3808);
constexpr int SIGINT_ = 2, SIGQUIT_ = 3, SIGIO_ = 22, SIGTSTP_ = 24, SIGTTIN_ = 26, SIGTTOU_ = 27;
constexpr unsigned char DISABLED_CHAR = 0;  // a control character set to 0 is disabled
constexpr unsigned char EOF_MARKER = 0;     // ends a line that an end-of-file character ended

struct n_tty_data {
  unsigned read_head;
  unsigned commit_head;
  unsigned canon_head;
  unsigned echo_head;
  unsigned echo_commit;
  unsigned echo_mark;
  unsigned long char_map[256 / BITS_PER_LONG];
  unsigned long overrun_time;
  int num_overrun;
  bool no_room;
  unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1, push : 1;
  unsigned char read_buf[N_TTY_BUF_SIZE];
  unsigned long read_flags[N_TTY_BUF_SIZE / BITS_PER_LONG];
  unsigned char echo_buf[N_TTY_BUF_SIZE];
  unsigned read_tail;
  unsigned line_start;
  unsigned column;
  unsigned canon_column;
  unsigned echo_tail;
  ::krevo::mutex atomic_read_lock;
  ::krevo::mutex output_lock;
};

n_tty_data* ldata_of(tty_struct* tty) { return static_cast<n_tty_data*>(tty->disc_data); }

unsigned ring(unsigned i) { return i & (N_TTY_BUF_SIZE - 1); }
unsigned load_acq(const unsigned* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_rel(unsigned* p, unsigned v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

unsigned read_cnt(n_tty_data* ld) { return ld->read_head - ld->read_tail; }
unsigned char read_buf(n_tty_data* ld, unsigned i) { return ld->read_buf[ring(i)]; }
unsigned char* read_buf_addr(n_tty_data* ld, unsigned i) { return &ld->read_buf[ring(i)]; }
unsigned char echo_buf(n_tty_data* ld, unsigned i) { return ld->echo_buf[ring(i)]; }

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool is_continuation(unsigned char c, tty_struct* tty) { return I_FLAG(tty, IUTF8) && is_utf8_continuation(c); }

void* poll_key(unsigned mask) { return reinterpret_cast<void*>(static_cast<uintptr_t>(mask)); }
void wake_readers(tty_struct* tty) { __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, poll_key(POLLIN)); }
void wake_writers(tty_struct* tty) { __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT)); }

// Restarts the receive work if it stopped for lack of room.
void n_tty_kick_worker(tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  if (!ld->no_room) return;
  ld->no_room = false;
  if (!tty->port->itty && printk_ratelimit()) pr_warn("scheduling with invalid itty\n");
  if (tty_test_flag(tty, TTY_LDISC_HALTED) && printk_ratelimit()) pr_warn("scheduling buffer work for halted ldisc\n");
  tty_buffer_restart_work(tty->port);
}

unsigned chars_in_buffer(tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  if (ld->icanon) return ld->canon_head - ld->read_tail;
  return ld->commit_head - ld->read_tail;
}

void n_tty_write_wakeup(tty_struct* tty) {
  tty_clear_flag(tty, TTY_DO_WRITE_WAKEUP);
  tty_kill_fasync(tty, SIGIO_, POLL_OUT);
}

bool tty_is_pty(tty_struct* tty) { return tty->driver->type == TTY_DRIVER_TYPE_PTY; }

void n_tty_check_throttle(tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  if (ld->icanon && ld->canon_head == ld->read_tail) return;
  while (true) {
    tty->flow_change = TTY_THROTTLE_SAFE;
    if (N_TTY_BUF_SIZE - read_cnt(ld) >= TTY_THRESHOLD_THROTTLE) break;
    if (!tty_throttle_safe(tty)) break;
  }
  tty->flow_change = TTY_FLOW_NO_CHANGE;
}

void n_tty_check_unthrottle(tty_struct* tty) {
  if (tty_is_pty(tty)) {
    if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE) return;
    n_tty_kick_worker(tty);
    if (tty->link) tty_wakeup(tty->link);
    return;
  }
  while (true) {
    tty->flow_change = TTY_UNTHROTTLE_SAFE;
    if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE) break;
    n_tty_kick_worker(tty);
    if (!tty_unthrottle_safe(tty)) break;
  }
  tty->flow_change = TTY_FLOW_NO_CHANGE;
}

void put_tty_queue(unsigned char c, n_tty_data* ld) {
  *read_buf_addr(ld, ld->read_head) = c;
  ld->read_head++;
}

void reset_buffer_flags(n_tty_data* ld) {
  ld->read_head = ld->canon_head = ld->read_tail = 0;
  ld->commit_head = 0;
  ld->echo_head = ld->echo_tail = ld->echo_commit = 0;
  ld->echo_mark = 0;
  ld->line_start = 0;
  ld->erasing = 0;
  memset(ld->read_flags, 0, sizeof ld->read_flags);
  ld->push = 0;
}

void n_tty_packet_mode_flush(tty_struct* tty) {
  if (tty->link && tty->link->packet) {
    {
      SpinLockIrqSave g(tty->ctrl_lock);
      tty->ctrl_status |= 0x01 << 1;  // read queue flushed
    }
    wake_readers(tty->link);
  }
}

void n_tty_flush_buffer(tty_struct* tty) {
  WriteSemGuard g(tty->termios_rwsem);
  if (!tty->disc_data) return;
  reset_buffer_flags(ldata_of(tty));
  n_tty_kick_worker(tty);
  if (tty->link) n_tty_packet_mode_flush(tty);
}

// ---------------------------------------------------------------------------------------
// Output processing

int do_output_char(unsigned char c, tty_struct* tty, int space) {
  n_tty_data* ld = ldata_of(tty);
  if (!space) return -1;
  switch (c) {
    case '\n':
      if (O_FLAG(tty, ONLRET)) ld->column = 0;
      if (O_FLAG(tty, ONLCR)) {
        if (space < 2) return -1;
        ld->canon_column = ld->column = 0;
        tty->ops->write(tty, reinterpret_cast<const unsigned char*>("\r\n"), 2);
        return 2;
      }
      ld->canon_column = ld->column;
      break;
    case '\r':
      if (O_FLAG(tty, ONOCR) && ld->column == 0) return 0;
      if (O_FLAG(tty, OCRNL)) {
        c = '\n';
        if (O_FLAG(tty, ONLRET)) ld->canon_column = ld->column = 0;
        break;
      }
      ld->canon_column = ld->column = 0;
      break;
    case '\t': {
      int spaces = 8 - (ld->column & 7);
      if ((tty->termios.c_oflag & TABDLY) == XTABS) {
        if (space < spaces) return -1;
        ld->column += spaces;
        tty->ops->write(tty, reinterpret_cast<const unsigned char*>("        "), spaces);
        return spaces;
      }
      ld->column += spaces;
      break;
    }
    case '\b':
      if (ld->column > 0) ld->column--;
      break;
    default:
      if (!iscntrl(c)) {
        if (O_FLAG(tty, OLCUC)) c = __toupper(c);
        if (!is_continuation(c, tty)) ld->column++;
      }
      break;
  }
  tty_put_char(tty, c);
  return 1;
}

int process_output(unsigned char c, tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  MutexGuard g(ld->output_lock);
  int space = tty_write_room(tty);
  return do_output_char(c, tty, space) < 0 ? -1 : 0;
}

ssize_t process_output_block(tty_struct* tty, const unsigned char* buf, unsigned nr) {
  n_tty_data* ld = ldata_of(tty);
  MutexGuard g(ld->output_lock);
  int space = tty_write_room(tty);
  if (!space) return 0;
  if (nr > static_cast<unsigned>(space)) nr = static_cast<unsigned>(space);
  unsigned i;
  for (i = 0; i < nr; i++) {
    unsigned char c = buf[i];
    bool stop = false;
    switch (c) {
      case '\n':
        if (O_FLAG(tty, ONLRET)) ld->column = 0;
        if (O_FLAG(tty, ONLCR)) {
          stop = true;
          break;
        }
        ld->canon_column = ld->column;
        break;
      case '\r':
        if (O_FLAG(tty, ONOCR) && ld->column == 0) {
          stop = true;
          break;
        }
        if (O_FLAG(tty, OCRNL)) {
          stop = true;
          break;
        }
        ld->canon_column = ld->column = 0;
        break;
      case '\t':
        stop = true;
        break;
      case '\b':
        if (ld->column > 0) ld->column--;
        break;
      default:
        if (!iscntrl(c)) {
          if (O_FLAG(tty, OLCUC)) {
            stop = true;
            break;
          }
          if (!is_continuation(c, tty)) ld->column++;
        }
        break;
    }
    if (stop) break;
  }
  return tty->ops->write(tty, buf, static_cast<int>(i));
}

// The output pass over committed echo bytes; the space used.
unsigned __process_echoes(tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  int space = tty_write_room(tty);
  int old_space = space;
  unsigned tail = ld->echo_tail;
  while (ring(ld->echo_commit) != ring(tail)) {
    unsigned char c = echo_buf(ld, tail);
    if (c == ECHO_OP_START) {
      unsigned char op = echo_buf(ld, tail + 1);
      switch (op) {
        case ECHO_OP_ERASE_TAB: {
          unsigned num_chars = echo_buf(ld, tail + 2);
          if (!(num_chars & 0x80)) num_chars += ld->canon_column;
          unsigned num_bs = 8 - (num_chars & 7);
          if (num_bs > static_cast<unsigned>(space)) goto out;
          space -= num_bs;
          while (num_bs--) {
            tty_put_char(tty, '\b');
            if (ld->column > 0) ld->column--;
          }
          tail += 3;
          break;
        }
        case ECHO_OP_SET_CANON_COL:
          ld->canon_column = ld->column;
          tail += 2;
          break;
        case ECHO_OP_MOVE_BACK_COL:
          if (ld->column > 0) ld->column--;
          tail += 2;
          break;
        case ECHO_OP_START:
          if (space < 1) goto out;
          tty_put_char(tty, ECHO_OP_START);
          ld->column++;
          space--;
          tail += 2;
          break;
        default:
          if (space < 2) goto out;
          tty_put_char(tty, '^');
          tty_put_char(tty, op ^ 0100);
          ld->column += 2;
          space -= 2;
          tail += 2;
          break;
      }
    } else {
      if (O_FLAG(tty, OPOST)) {
        int retval = do_output_char(c, tty, space);
        if (retval < 0) break;
        space -= retval;
      } else {
        if (!space) break;
        tty_put_char(tty, c);
        space -= 1;
      }
      tail += 1;
    }
  }
out:
  // Too much pending: whole entries go from the tail.
  while (ld->echo_commit > tail && ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
    if (echo_buf(ld, tail) == ECHO_OP_START)
      tail += echo_buf(ld, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
    else
      tail++;
  }
  ld->echo_tail = tail;
  return static_cast<unsigned>(old_space - space);
}

void commit_echoes(tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  unsigned head = ld->echo_head;
  ld->echo_mark = head;
  unsigned old = ld->echo_commit - ld->echo_tail;
  unsigned nr = head - ld->echo_tail;
  if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) return;
  MutexGuard g(ld->output_lock);
  ld->echo_commit = head;
  unsigned echoed = __process_echoes(tty);
  if (echoed && tty->ops->flush_chars) tty->ops->flush_chars(tty);
}

void flush_echoes(tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  if ((!L_FLAG(tty, ECHO) && !L_FLAG(tty, ECHONL)) || ld->echo_commit == ld->echo_head) return;
  MutexGuard g(ld->output_lock);
  ld->echo_commit = ld->echo_head;
  __process_echoes(tty);
}

void add_echo_byte(unsigned char c, n_tty_data* ld) {
  ld->echo_buf[ring(ld->echo_head)] = c;
  atomic_fence();
  ld->echo_head++;
}

void echo_move_back_col(n_tty_data* ld) {
  add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

void echo_set_canon_col(n_tty_data* ld) {
  add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

void echo_erase_tab(unsigned num_chars, int after_tab, n_tty_data* ld) {
  add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(ECHO_OP_ERASE_TAB, ld);
  num_chars &= 7;
  if (after_tab) num_chars |= 0x80;
  add_echo_byte(static_cast<unsigned char>(num_chars), ld);
}

void echo_char_raw(unsigned char c, n_tty_data* ld) {
  if (c == ECHO_OP_START) {
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_START, ld);
  } else {
    add_echo_byte(c, ld);
  }
}

void echo_char(unsigned char c, tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  if (c == ECHO_OP_START) {
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_START, ld);
  } else {
    if (L_FLAG(tty, ECHOCTL) && iscntrl(c) && c != '\t') add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(c, ld);
  }
}

void finish_erasing(n_tty_data* ld) {
  if (ld->erasing) {
    echo_char_raw('/', ld);
    ld->erasing = 0;
  }
}

// ---------------------------------------------------------------------------------------
// Input

void eraser(unsigned char c, tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  if (ld->read_head == ld->canon_head) return;
  enum { ERASE, WERASE, KILL } kind;
  if (c == ERASE_CHAR(tty)) {
    kind = ERASE;
  } else if (c == WERASE_CHAR(tty)) {
    kind = WERASE;
  } else {
    if (!L_FLAG(tty, ECHO)) {
      ld->read_head = ld->canon_head;
      return;
    }
    if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
      ld->read_head = ld->canon_head;
      finish_erasing(ld);
      echo_char(KILL_CHAR(tty), tty);
      if (L_FLAG(tty, ECHOK)) echo_char_raw('\n', ld);
      return;
    }
    kind = KILL;
  }
  bool seen_alnums = false;
  while (ring(ld->read_head) != ring(ld->canon_head)) {
    unsigned head = ld->read_head;
    unsigned cnt;
    unsigned char ch;
    // A whole character: step back over its continuation bytes.
    do {
      head--;
      ch = read_buf(ld, head);
    } while (is_continuation(ch, tty) && ring(head) != ring(ld->canon_head));
    if (is_continuation(ch, tty)) break;  // never half a character
    if (kind == WERASE) {
      if (isalnum(ch) || ch == '_') {
        seen_alnums = true;
      } else if (seen_alnums) {
        break;
      }
    }
    cnt = ld->read_head - head;
    ld->read_head = head;
    if (L_FLAG(tty, ECHO)) {
      if (L_FLAG(tty, ECHOPRT)) {
        if (!ld->erasing) {
          echo_char_raw('\\', ld);
          ld->erasing = 1;
        }
        echo_char(ch, tty);
        while (--cnt > 0) {
          head++;
          echo_char_raw(read_buf(ld, head), ld);
          echo_move_back_col(ld);
        }
      } else if (kind == ERASE && !L_FLAG(tty, ECHOE)) {
        echo_char(ERASE_CHAR(tty), tty);
      } else if (ch == '\t') {
        unsigned num_chars = 0;
        int after_tab = 0;
        unsigned tail = ld->read_head;
        while (ring(tail) != ring(ld->canon_head)) {
          tail--;
          unsigned char t = read_buf(ld, tail);
          if (t == '\t') {
            after_tab = 1;
            break;
          } else if (iscntrl(t)) {
            if (L_FLAG(tty, ECHOCTL)) num_chars += 2;
          } else if (!is_continuation(t, tty)) {
            num_chars++;
          }
        }
        echo_erase_tab(num_chars, after_tab, ld);
      } else {
        if (iscntrl(ch) && L_FLAG(tty, ECHOCTL)) {
          echo_char_raw('\b', ld);
          echo_char_raw(' ', ld);
          echo_char_raw('\b', ld);
        }
        if (!iscntrl(ch) || L_FLAG(tty, ECHOCTL)) {
          echo_char_raw('\b', ld);
          echo_char_raw(' ', ld);
          echo_char_raw('\b', ld);
        }
      }
    }
    if (kind == ERASE) break;
  }
  if (ld->read_head == ld->canon_head && L_FLAG(tty, ECHO)) finish_erasing(ld);
}

void isig(int sig, tty_struct* tty) {
  tty_signal_pgrp(tty, sig);
  if (L_FLAG(tty, NOFLSH)) return;
  n_tty_data* ld = ldata_of(tty);
  // The flush needs the settings' write hold: upgrade around it.
  up_read(&tty->termios_rwsem);
  down_write(&tty->termios_rwsem);
  {
    MutexGuard g(ld->output_lock);
    ld->echo_head = ld->echo_tail = 0;
    ld->echo_mark = ld->echo_commit = 0;
  }
  tty_driver_flush_buffer(tty);
  reset_buffer_flags(ld);
  if (tty->link) n_tty_packet_mode_flush(tty);
  up_write(&tty->termios_rwsem);
  down_read(&tty->termios_rwsem);
}

void n_tty_receive_break(tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  if (I_FLAG(tty, IGNBRK)) return;
  if (I_FLAG(tty, BRKINT)) {
    isig(SIGINT_, tty);
    return;
  }
  if (I_FLAG(tty, PARMRK)) {
    put_tty_queue('\377', ld);
    put_tty_queue('\0', ld);
  }
  put_tty_queue('\0', ld);
}

void n_tty_receive_overrun(tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  ld->num_overrun++;
  if (time_after(jiffies, ld->overrun_time + HZ) || time_after(ld->overrun_time, jiffies)) {
    pr_warn("%s %s: %d input overrun(s)\n", tty_driver_name(tty), tty_name(tty), ld->num_overrun);
    ld->overrun_time = jiffies;
    ld->num_overrun = 0;
  }
}

void n_tty_receive_parity_error(tty_struct* tty, unsigned char c) {
  n_tty_data* ld = ldata_of(tty);
  if (I_FLAG(tty, INPCK)) {
    if (I_FLAG(tty, IGNPAR)) return;
    if (I_FLAG(tty, PARMRK)) {
      put_tty_queue('\377', ld);
      put_tty_queue('\0', ld);
      put_tty_queue(c, ld);
    } else {
      put_tty_queue('\0', ld);
    }
  } else {
    put_tty_queue(c, ld);
  }
}

void n_tty_receive_signal_char(tty_struct* tty, int signal, unsigned char c) {
  isig(signal, tty);
  if (I_FLAG(tty, IXON)) start_tty(tty);
  if (L_FLAG(tty, ECHO)) {
    echo_char(c, tty);
    commit_echoes(tty);
  } else {
    process_echoes(tty);
  }
}

void n_tty_end_line(tty_struct* tty, unsigned char c) {
  n_tty_data* ld = ldata_of(tty);
  set_bit(ring(ld->read_head), ld->read_flags);
  put_tty_queue(c, ld);
  store_rel(&ld->canon_head, ld->read_head);
  tty_kill_fasync(tty, SIGIO_, POLL_IN);
  wake_readers(tty);
}

void store_char(tty_struct* tty, unsigned char c) {
  n_tty_data* ld = ldata_of(tty);
  if (c == ECHO_OP_START && I_FLAG(tty, PARMRK)) put_tty_queue(c, ld);
  put_tty_queue(c, ld);
}

// The result: true when the next byte is to be taken literally.
bool n_tty_receive_char_special(tty_struct* tty, unsigned char c) {
  n_tty_data* ld = ldata_of(tty);
  if (I_FLAG(tty, IXON)) {
    if (c == START_CHAR(tty)) {
      start_tty(tty);
      process_echoes(tty);
      return false;
    }
    if (c == STOP_CHAR(tty)) {
      stop_tty(tty);
      return false;
    }
  }
  if (L_FLAG(tty, ISIG)) {
    if (c == INTR_CHAR(tty)) {
      n_tty_receive_signal_char(tty, SIGINT_, c);
      return false;
    }
    if (c == QUIT_CHAR(tty)) {
      n_tty_receive_signal_char(tty, SIGQUIT_, c);
      return false;
    }
    if (c == SUSP_CHAR(tty)) {
      n_tty_receive_signal_char(tty, SIGTSTP_, c);
      return false;
    }
  }
  if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
    start_tty(tty);
    process_echoes(tty);
  }
  if (c == '\r') {
    if (I_FLAG(tty, IGNCR)) return false;
    if (I_FLAG(tty, ICRNL)) c = '\n';
  } else if (c == '\n' && I_FLAG(tty, INLCR)) {
    c = '\r';
  }
  if (ld->icanon) {
    if (c == ERASE_CHAR(tty) || c == KILL_CHAR(tty) || (c == WERASE_CHAR(tty) && L_FLAG(tty, IEXTEN))) {
      eraser(c, tty);
      commit_echoes(tty);
      return false;
    }
    if (c == LNEXT_CHAR(tty) && L_FLAG(tty, IEXTEN)) {
      ld->lnext = 1;
      if (L_FLAG(tty, ECHO)) {
        finish_erasing(ld);
        if (L_FLAG(tty, ECHOCTL)) {
          echo_char_raw('^', ld);
          echo_char_raw('\b', ld);
          commit_echoes(tty);
        }
      }
      return true;
    }
    if (c == REPRINT_CHAR(tty) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
      finish_erasing(ld);
      echo_char(c, tty);
      echo_char_raw('\n', ld);
      for (unsigned tail = ld->canon_head; ring(tail) != ring(ld->read_head); tail++) echo_char(read_buf(ld, tail), tty);
      commit_echoes(tty);
      return false;
    }
    if (c == '\n') {
      if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
        echo_char_raw('\n', ld);
        commit_echoes(tty);
      }
      n_tty_end_line(tty, c);
      return false;
    }
    if (c == EOF_CHAR(tty)) {
      n_tty_end_line(tty, EOF_MARKER);
      return false;
    }
    if ((c == EOL_CHAR(tty)) || (c == EOL2_CHAR(tty) && L_FLAG(tty, IEXTEN))) {
      if (L_FLAG(tty, ECHO)) {
        if (ld->canon_head == ld->read_head) echo_set_canon_col(ld);
        echo_char(c, tty);
        commit_echoes(tty);
      }
      if (c == ECHO_OP_START && I_FLAG(tty, PARMRK)) put_tty_queue(c, ld);
      n_tty_end_line(tty, c);
      return false;
    }
  }
  if (L_FLAG(tty, ECHO)) {
    finish_erasing(ld);
    if (c == '\n') {
      echo_char_raw('\n', ld);
    } else {
      if (ld->canon_head == ld->read_head) echo_set_canon_col(ld);
      echo_char(c, tty);
    }
    commit_echoes(tty);
  }
  store_char(tty, c);
  return false;
}

void n_tty_receive_char(tty_struct* tty, unsigned char c) {
  n_tty_data* ld = ldata_of(tty);
  if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
    start_tty(tty);
    process_echoes(tty);
  }
  if (L_FLAG(tty, ECHO)) {
    finish_erasing(ld);
    if (ld->canon_head == ld->read_head) echo_set_canon_col(ld);
    echo_char(c, tty);
    commit_echoes(tty);
  }
  store_char(tty, c);
}

void n_tty_receive_char_flagged(tty_struct* tty, unsigned char c, char flag) {
  switch (flag) {
    case TTY_BREAK:
      n_tty_receive_break(tty);
      break;
    case TTY_PARITY:
    case TTY_FRAME:
      n_tty_receive_parity_error(tty, c);
      break;
    case TTY_OVERRUN:
      n_tty_receive_overrun(tty);
      break;
    default:
      pr_err("%s %s: unknown flag %d\n", tty_driver_name(tty), tty_name(tty), flag);
      break;
  }
}

unsigned char preprocess(tty_struct* tty, unsigned char c) {
  if (I_FLAG(tty, ISTRIP)) c &= 0x7F;
  if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN)) c = __tolower(c);
  return c;
}

void n_tty_receive_char_lnext(tty_struct* tty, unsigned char c, char flag) {
  n_tty_data* ld = ldata_of(tty);
  ld->lnext = 0;
  if (flag == TTY_NORMAL)
    n_tty_receive_char(tty, preprocess(tty, c));
  else
    n_tty_receive_char_flagged(tty, c, flag);
}

void n_tty_receive_buf_real_raw(tty_struct* tty, const unsigned char* cp, int count) {
  n_tty_data* ld = ldata_of(tty);
  for (int piece = 0; piece < 2 && count > 0; piece++) {
    unsigned head = ring(ld->read_head);
    int n = static_cast<int>(N_TTY_BUF_SIZE - head);
    if (n > count) n = count;
    memcpy(read_buf_addr(ld, head), cp, n);
    ld->read_head += n;
    cp += n;
    count -= n;
  }
}

void n_tty_receive_buf_raw(tty_struct* tty, const unsigned char* cp, const char* fp, int count) {
  n_tty_data* ld = ldata_of(tty);
  char flag = TTY_NORMAL;
  while (count--) {
    if (fp) flag = *fp++;
    if (flag == TTY_NORMAL)
      put_tty_queue(*cp++, ld);
    else
      n_tty_receive_char_flagged(tty, *cp++, flag);
  }
}

void n_tty_receive_buf_closing(tty_struct* tty, const unsigned char* cp, const char* fp, int count) {
  char flag = TTY_NORMAL;
  while (count--) {
    if (fp) flag = *fp++;
    unsigned char c = *cp++;
    if (flag != TTY_NORMAL) continue;
    c = preprocess(tty, c);
    if (!I_FLAG(tty, IXON)) continue;
    if (c == STOP_CHAR(tty)) {
      stop_tty(tty);
    } else if (c == START_CHAR(tty) || (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXANY) &&
                                         c != INTR_CHAR(tty) && c != QUIT_CHAR(tty) && c != SUSP_CHAR(tty))) {
      start_tty(tty);
      process_echoes(tty);
    }
  }
}

// Bytes through the character map. The standard path first strips and folds each byte
// (and stores it as it is with external processing); the fast path has nothing to do to
// a byte before the map.
template <bool Standard>
void n_tty_receive_buf_mapped(tty_struct* tty, const unsigned char* cp, const char* fp, int count) {
  n_tty_data* ld = ldata_of(tty);
  char flag = TTY_NORMAL;
  while (count--) {
    if (fp) flag = *fp++;
    unsigned char c = *cp++;
    if (flag != TTY_NORMAL) {
      n_tty_receive_char_flagged(tty, c, flag);
      continue;
    }
    if constexpr (Standard) {
      c = preprocess(tty, c);
      if (L_FLAG(tty, EXTPROC)) {
        put_tty_queue(c, ld);
        continue;
      }
    }
    if (!test_bit(c, ld->char_map)) {
      n_tty_receive_char(tty, c);
    } else if (n_tty_receive_char_special(tty, c) && count) {
      if (fp) flag = *fp++;
      n_tty_receive_char_lnext(tty, *cp++, flag);
      count--;
    }
  }
}

void __receive_buf(tty_struct* tty, const unsigned char* cp, const char* fp, int count) {
  n_tty_data* ld = ldata_of(tty);
  bool preops = I_FLAG(tty, ISTRIP) || (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN));
  if (ld->real_raw) {
    n_tty_receive_buf_real_raw(tty, cp, count);
  } else if (ld->raw || (L_FLAG(tty, EXTPROC) && !preops)) {
    n_tty_receive_buf_raw(tty, cp, fp, count);
  } else if (tty->closing && !L_FLAG(tty, EXTPROC)) {
    n_tty_receive_buf_closing(tty, cp, fp, count);
  } else {
    if (ld->lnext) {
      char flag = fp ? *fp++ : TTY_NORMAL;
      n_tty_receive_char_lnext(tty, *cp++, flag);
      count--;
    }
    if (!preops && !I_FLAG(tty, PARMRK))
      n_tty_receive_buf_mapped<false>(tty, cp, fp, count);
    else
      n_tty_receive_buf_mapped<true>(tty, cp, fp, count);
    flush_echoes(tty);
    if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
  }
  if (ld->icanon && !L_FLAG(tty, EXTPROC)) return;
  store_rel(&ld->commit_head, ld->read_head);
  if (read_cnt(ld)) {
    tty_kill_fasync(tty, SIGIO_, POLL_IN);
    wake_readers(tty);
  }
}

int n_tty_receive_buf_common(tty_struct* tty, const unsigned char* cp, const char* fp, int count, bool flow) {
  n_tty_data* ld = ldata_of(tty);
  int rcvd = 0;
  int room = 0;
  bool overflow = false;
  ReadSemGuard g(tty->termios_rwsem);
  while (true) {
    unsigned tail = load_acq(&ld->read_tail);
    room = static_cast<int>(N_TTY_BUF_SIZE - (ld->read_head - tail));
    if (I_FLAG(tty, PARMRK)) room = (room + 2) / 3;
    room--;
    if (room <= 0) {
      overflow = ld->icanon && ld->canon_head == tail;
      if (overflow && room < 0) ld->read_head--;
      room = overflow;
      ld->no_room = flow && !room;
    } else {
      overflow = false;
    }
    int n = count < room ? count : room;
    if (!n) break;
    if (!overflow || !fp || *fp != TTY_PARITY) __receive_buf(tty, cp, fp, n);
    cp += n;
    if (fp) fp += n;
    count -= n;
    rcvd += n;
  }
  tty->receive_room = static_cast<unsigned>(room);
  if (tty_is_pty(tty)) {
    if (overflow && tty->link) {
      tty->link->flow_change = TTY_UNTHROTTLE_SAFE;
      tty_unthrottle_safe(tty->link);
      tty->link->flow_change = TTY_FLOW_NO_CHANGE;
    }
  } else {
    n_tty_check_throttle(tty);
  }
  return rcvd;
}

void n_tty_receive_buf(tty_struct* tty, const unsigned char* cp, const char* fp, int count) {
  n_tty_receive_buf_common(tty, cp, fp, count, false);
}

int n_tty_receive_buf2(tty_struct* tty, const unsigned char* cp, const char* fp, int count) {
  return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_set_termios(tty_struct* tty, const termios* old) {
  n_tty_data* ld = ldata_of(tty);
  if (!old || (old->c_lflag ^ tty->termios.c_lflag) & ICANON) {
    memset(ld->read_flags, 0, sizeof ld->read_flags);
    ld->line_start = ld->read_tail;
    if (!L_FLAG(tty, ICANON) || !read_cnt(ld)) {
      ld->canon_head = ld->read_tail;
      ld->push = 0;
    } else {
      set_bit(ring(ld->read_head - 1), ld->read_flags);
      ld->canon_head = ld->read_head;
      ld->push = 1;
    }
    ld->commit_head = ld->read_head;
    ld->erasing = 0;
    ld->lnext = 0;
  }
  ld->icanon = L_FLAG(tty, ICANON);
  if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) || I_FLAG(tty, INLCR) ||
      L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) || L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
    memset(ld->char_map, 0, sizeof ld->char_map);
    if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL)) set_bit('\r', ld->char_map);
    if (I_FLAG(tty, INLCR)) set_bit('\n', ld->char_map);
    if (L_FLAG(tty, ICANON)) {
      set_bit(ERASE_CHAR(tty), ld->char_map);
      set_bit(KILL_CHAR(tty), ld->char_map);
      set_bit(EOF_CHAR(tty), ld->char_map);
      set_bit('\n', ld->char_map);
      set_bit(EOL_CHAR(tty), ld->char_map);
      if (L_FLAG(tty, IEXTEN)) {
        set_bit(WERASE_CHAR(tty), ld->char_map);
        set_bit(LNEXT_CHAR(tty), ld->char_map);
        set_bit(EOL2_CHAR(tty), ld->char_map);
        if (L_FLAG(tty, ECHO)) set_bit(REPRINT_CHAR(tty), ld->char_map);
      }
    }
    if (I_FLAG(tty, IXON)) {
      set_bit(START_CHAR(tty), ld->char_map);
      set_bit(STOP_CHAR(tty), ld->char_map);
    }
    if (L_FLAG(tty, ISIG)) {
      set_bit(INTR_CHAR(tty), ld->char_map);
      set_bit(QUIT_CHAR(tty), ld->char_map);
      set_bit(SUSP_CHAR(tty), ld->char_map);
    }
    clear_bit(DISABLED_CHAR, ld->char_map);
    ld->raw = 0;
    ld->real_raw = 0;
  } else {
    ld->raw = 1;
    ld->real_raw = (I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
                           (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) &&
                           (tty->driver->flags & TTY_DRIVER_REAL_RAW)
                       ? 1
                       : 0;
  }
  if (old && (old->c_iflag & IXON) && !I_FLAG(tty, IXON) && !tty->flow_stopped) {
    start_tty(tty);
    process_echoes(tty);
  }
  wake_writers(tty);
  wake_readers(tty);
}

void n_tty_close(tty_struct* tty) {
  if (tty->link) n_tty_packet_mode_flush(tty);
  vfree(tty->disc_data);
  tty->disc_data = nullptr;
}

int n_tty_open(tty_struct* tty) {
  auto* ld = static_cast<n_tty_data*>(vzalloc(sizeof(n_tty_data)));
  if (!ld) return -ENOMEM;
  ld->overrun_time = jiffies;
  mutex_init(&ld->atomic_read_lock);
  mutex_init(&ld->output_lock);
  tty->disc_data = ld;
  reset_buffer_flags(ld);
  ld->column = 0;
  ld->canon_column = 0;
  ld->num_overrun = 0;
  ld->no_room = false;
  ld->lnext = 0;
  tty->closing = 0;
  tty_clear_flag(tty, TTY_LDISC_HALTED);
  n_tty_set_termios(tty, nullptr);
  tty_unthrottle(tty);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Reading

bool input_available_p(tty_struct* tty, int poll) {
  n_tty_data* ld = ldata_of(tty);
  unsigned amt = poll && !TIME_CHAR(tty) && MIN_CHAR(tty) ? MIN_CHAR(tty) : 1;
  if (ld->icanon && !L_FLAG(tty, EXTPROC)) return ld->canon_head != ld->read_tail;
  return ld->commit_head - ld->read_tail >= amt;
}

int copy_from_read_buf(tty_struct* tty, unsigned char __user** b, size_t* nr) {
  n_tty_data* ld = ldata_of(tty);
  unsigned head = load_acq(&ld->commit_head);
  unsigned tail = ring(ld->read_tail);
  size_t n = head - ld->read_tail;
  if (n > N_TTY_BUF_SIZE - tail) n = N_TTY_BUF_SIZE - tail;
  if (n > *nr) n = *nr;
  if (!n) return 0;
  const unsigned char* from = read_buf_addr(ld, tail);
  if (copy_to_user(*b, from, n)) return -EFAULT;
  bool is_eof = n == 1 && *from == EOF_CHAR(tty);
  store_rel(&ld->read_tail, ld->read_tail + static_cast<unsigned>(n));
  // An end-of-file typed with external processing reads as a zero-length read.
  if (L_FLAG(tty, EXTPROC) && ld->icanon && is_eof && head == ld->read_tail) n = 0;
  *b += n;
  *nr -= n;
  return 0;
}

int canon_copy_from_read_buf(tty_struct* tty, unsigned char __user** b, size_t* nr) {
  n_tty_data* ld = ldata_of(tty);
  if (!*nr) return 0;
  unsigned canon_head = load_acq(&ld->canon_head);
  size_t n = *nr + 1;
  if (n > canon_head - ld->read_tail) n = canon_head - ld->read_tail;
  unsigned tail = ring(ld->read_tail);
  // The first line end within those n bytes, k bytes from the tail.
  size_t size = tail + n > N_TTY_BUF_SIZE ? N_TTY_BUF_SIZE : tail + n;
  size_t eol = find_next_bit(ld->read_flags, size, tail);
  bool found = eol < size;
  size_t k = eol - tail;
  if (!found && tail + n > N_TTY_BUF_SIZE) {
    size_t wrapped = tail + n - N_TTY_BUF_SIZE;
    eol = find_next_bit(ld->read_flags, wrapped, 0);
    found = eol < wrapped;
    k = N_TTY_BUF_SIZE - tail + eol;
  }
  size_t copy, consumed;
  if (found && read_buf(ld, static_cast<unsigned>(eol)) == EOF_MARKER) {
    copy = k;  // the end-of-file marker is consumed, never copied
    consumed = k + 1;
  } else {
    copy = found ? k + 1 : n;
    if (copy > *nr) copy = *nr;
    consumed = copy;
  }
  size_t first = N_TTY_BUF_SIZE - tail < copy ? N_TTY_BUF_SIZE - tail : copy;
  if (copy_to_user(*b, read_buf_addr(ld, tail), first)) return -EFAULT;
  if (copy > first && copy_to_user(*b + first, ld->read_buf, copy - first)) return -EFAULT;
  *b += copy;
  *nr -= copy;
  bool line_end_consumed = found && consumed == k + 1;
  if (line_end_consumed) clear_bit(eol, ld->read_flags);
  store_rel(&ld->read_tail, ld->read_tail + static_cast<unsigned>(consumed));
  if (line_end_consumed) {
    if (!ld->push)
      ld->line_start = ld->read_tail;
    else
      ld->push = 0;
  }
  return 0;
}

ssize_t n_tty_read(tty_struct* tty, filp* file, unsigned char __user* buf, size_t nr) {
  n_tty_data* ld = ldata_of(tty);
  unsigned char __user* b = buf;
  if (file->fops->write != redirected_tty_write) {
    int c = __tty_check_change(tty, SIGTTIN_);
    if (c < 0) return c;
  }
  if (file->open_flags & O_NONBLOCK) {
    if (!mutex_trylock(&ld->atomic_read_lock)) return -EAGAIN;
  } else {
    if (mutex_lock_interruptible(&ld->atomic_read_lock)) return -ERESTARTSYS;
  }
  down_read(&tty->termios_rwsem);
  long minimum = 0, time = 0;
  long timeout = MAX_SCHEDULE_TIMEOUT;
  if (!ld->icanon) {
    minimum = MIN_CHAR(tty);
    if (minimum) {
      time = (HZ / 10) * TIME_CHAR(tty);
    } else {
      timeout = (HZ / 10) * TIME_CHAR(tty);
      minimum = 1;
    }
  }
  bool packet = tty->packet;
  unsigned tail = ld->read_tail;
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  wait.func = woken_wake_function;
  add_wait_queue(&tty->read_wait, &wait);
  int retval = 0;
  while (nr) {
    if (packet && tty->link->ctrl_status) {
      if (b != buf) break;
      unsigned char cs;
      {
        SpinLockIrqSave g(tty->link->ctrl_lock);
        cs = tty->link->ctrl_status;
        tty->link->ctrl_status = 0;
      }
      if (copy_to_user(b, &cs, 1)) {
        retval = -EFAULT;
        break;
      }
      b++;
      nr--;
      break;
    }
    if (!input_available_p(tty, 0)) {
      up_read(&tty->termios_rwsem);
      tty_buffer_flush_work(tty->port);
      down_read(&tty->termios_rwsem);
      if (!input_available_p(tty, 0)) {
        if (tty_test_flag(tty, TTY_OTHER_CLOSED)) {
          retval = -EIO;
          break;
        }
        if (tty_hung_up_p(file)) break;
        if (!timeout) break;
        if (file->open_flags & O_NONBLOCK) {
          retval = -EAGAIN;
          break;
        }
        if (signal_pending(current)) {
          retval = -ERESTARTSYS;
          break;
        }
        up_read(&tty->termios_rwsem);
        timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
        down_read(&tty->termios_rwsem);
        continue;
      }
    }
    if (ld->icanon && !L_FLAG(tty, EXTPROC)) {
      retval = canon_copy_from_read_buf(tty, &b, &nr);
      if (retval) break;
    } else {
      if (packet && b == buf) {
        unsigned char zero = 0;
        if (copy_to_user(b, &zero, 1)) {
          retval = -EFAULT;
          break;
        }
        b++;
        nr--;
      }
      retval = copy_from_read_buf(tty, &b, &nr);
      if (!retval) retval = copy_from_read_buf(tty, &b, &nr);
      if (retval) break;
    }
    n_tty_check_unthrottle(tty);
    if (b - buf >= minimum) break;
    if (time) timeout = time;
  }
  if (tail != ld->read_tail) n_tty_kick_worker(tty);
  up_read(&tty->termios_rwsem);
  remove_wait_queue(&tty->read_wait, &wait);
  mutex_unlock(&ld->atomic_read_lock);
  if (b - buf) retval = static_cast<int>(b - buf);
  return retval;
}

// ---------------------------------------------------------------------------------------
// Writing

ssize_t n_tty_write(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr) {
  const unsigned char* b = buf;
  ssize_t retval = 0;
  if (L_FLAG(tty, TOSTOP) && file->fops->write != redirected_tty_write) {
    retval = __tty_check_change(tty, SIGTTOU_);
    if (retval) return retval;
  }
  down_read(&tty->termios_rwsem);
  process_echoes(tty);
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  wait.func = woken_wake_function;
  add_wait_queue(&tty->write_wait, &wait);
  n_tty_data* ld = ldata_of(tty);
  while (true) {
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
      retval = -EIO;
      break;
    }
    if (O_FLAG(tty, OPOST)) {
      while (nr > 0) {
        ssize_t num = process_output_block(tty, b, static_cast<unsigned>(nr));
        if (num < 0) {
          if (num == -EAGAIN) break;
          retval = num;
          goto break_out;
        }
        b += num;
        nr -= num;
        if (nr == 0) break;
        if (process_output(*b, tty) < 0) break;
        b++;
        nr--;
      }
      if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
    } else {
      while (nr > 0) {
        int c;
        {
          MutexGuard g(ld->output_lock);
          c = tty->ops->write(tty, b, static_cast<int>(nr));
        }
        if (c < 0) {
          retval = c;
          goto break_out;
        }
        if (!c) break;
        b += c;
        nr -= c;
      }
    }
    if (!nr) break;
    if (file->open_flags & O_NONBLOCK) {
      retval = -EAGAIN;
      break;
    }
    up_read(&tty->termios_rwsem);
    wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    down_read(&tty->termios_rwsem);
  }
break_out:
  remove_wait_queue(&tty->write_wait, &wait);
  if (nr && tty->fasync) tty_set_flag(tty, TTY_DO_WRITE_WAKEUP);
  up_read(&tty->termios_rwsem);
  return b - buf ? b - buf : retval;
}

unsigned n_tty_poll(tty_struct* tty, filp* file, poll_table_struct* wait) {
  unsigned mask = 0;
  poll_wait(file, &tty->read_wait, wait);
  poll_wait(file, &tty->write_wait, wait);
  if (input_available_p(tty, 1)) {
    mask |= POLLIN | POLLRDNORM;
  } else {
    tty_buffer_flush_work(tty->port);
    if (input_available_p(tty, 1)) mask |= POLLIN | POLLRDNORM;
  }
  if (tty->packet && tty->link->ctrl_status) mask |= POLLPRI | POLLIN | POLLRDNORM;
  if (tty_test_flag(tty, TTY_OTHER_CLOSED)) mask |= POLLHUP;
  if (tty_hung_up_p(file)) mask |= POLLHUP;
  if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < static_cast<int>(WAKEUP_CHARS) &&
      tty_write_room(tty) > 0)
    mask |= POLLOUT | POLLWRNORM;
  return mask;
}

unsigned inq_canon(n_tty_data* ld) {
  if (ld->canon_head == ld->read_tail) return 0;
  unsigned head = ld->canon_head;
  unsigned tail = ld->read_tail;
  unsigned nr = head - tail;
  // Skip end-of-file markers.
  while (ring(head) != ring(tail)) {
    if (test_bit(ring(tail), ld->read_flags) && read_buf(ld, tail) == EOF_MARKER) nr--;
    tail++;
  }
  return nr;
}

int n_tty_ioctl(tty_struct* tty, filp* file, unsigned cmd, unsigned long arg) {
  n_tty_data* ld = ldata_of(tty);
  int retval;
  switch (cmd) {
    case TIOCOUTQ: {
      int v = tty_chars_in_buffer(tty);
      return copy_to_user(reinterpret_cast<void __user*>(arg), &v, sizeof v) ? -EFAULT : 0;
    }
    case TIOCINQ: {
      {
        WriteSemGuard g(tty->termios_rwsem);
        if (L_FLAG(tty, ICANON) && !L_FLAG(tty, EXTPROC))
          retval = static_cast<int>(inq_canon(ld));
        else
          retval = static_cast<int>(read_cnt(ld));
      }
      return copy_to_user(reinterpret_cast<void __user*>(arg), &retval, sizeof retval) ? -EFAULT : 0;
    }
    default:
      return n_tty_ioctl_helper(tty, file, cmd, arg);
  }
}

}  // namespace

void process_echoes(tty_struct* tty) {
  n_tty_data* ld = ldata_of(tty);
  if (ld->echo_mark == ld->echo_tail) return;
  MutexGuard g(ld->output_lock);
  ld->echo_commit = ld->echo_mark;
  unsigned echoed = __process_echoes(tty);
  if (echoed && tty->ops->flush_chars) tty->ops->flush_chars(tty);
}

tty_ldisc_ops n_tty_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = 0,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .reserved = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .receive_buf2 = n_tty_receive_buf2,
    .owner = nullptr,
    .refcount = 0,
};

void n_tty_inherit_ops(tty_ldisc_ops* ops) {
  *ops = n_tty_ops;
  ops->owner = nullptr;
  ops->refcount = ops->flags = 0;
}

void n_tty_init() { (void)tty_register_ldisc(N_TTY, &n_tty_ops); }

}  // namespace krevo
