// Terminal settings changes, draining, throttling and flushing.
#include <krevo/capability.h>
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/string.h>
#include <krevo/tty_flip.h>
#include <krevo/uaccess.h>
#include <krevo/wait.h>

#include "tty_internal.h"

namespace krevo {

int tty_chars_in_buffer(tty_struct* tty) {
  return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

int tty_write_room(tty_struct* tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }

void tty_driver_flush_buffer(tty_struct* tty) {
  if (tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
}

speed_t tty_get_baud_rate(tty_struct* tty) { return tty_termios_baud_rate(&tty->termios); }

void tty_encode_baud_rate(tty_struct* tty, speed_t ibaud, speed_t obaud) {
  tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

void tty_wait_until_sent(tty_struct* tty, long timeout) {
  if (!timeout) timeout = MAX_SCHEDULE_TIMEOUT;
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  long left = timeout;
  bool done = false;
  while (true) {
    prepare_to_wait(&tty->write_wait, &wait, TASK_INTERRUPTIBLE);
    if (!tty_chars_in_buffer(tty)) {
      done = true;
      break;
    }
    if (signal_pending(current) || !left) break;
    left = schedule_timeout(left);
  }
  finish_wait(&tty->write_wait, &wait);
  if (!done) return;
  if (timeout == MAX_SCHEDULE_TIMEOUT) left = 0;
  if (tty->ops->wait_until_sent) tty->ops->wait_until_sent(tty, static_cast<int>(left));
}

void tty_throttle(tty_struct* tty) {
  WriteSemGuard g(tty->termios_rwsem);
  if (!tty_test_and_set_flag(tty, TTY_THROTTLED) && tty->ops->throttle) tty->ops->throttle(tty);
  tty->flow_change = TTY_FLOW_NO_CHANGE;
}

void tty_unthrottle(tty_struct* tty) {
  WriteSemGuard g(tty->termios_rwsem);
  if (tty_test_and_clear_flag(tty, TTY_THROTTLED) && tty->ops->unthrottle) tty->ops->unthrottle(tty);
  tty->flow_change = TTY_FLOW_NO_CHANGE;
}

int tty_throttle_safe(tty_struct* tty) {
  MutexGuard g(tty->throttle_mutex);
  if (tty_test_flag(tty, TTY_THROTTLED)) return 0;
  if (tty->flow_change != TTY_THROTTLE_SAFE) return 1;
  tty_set_flag(tty, TTY_THROTTLED);
  if (tty->ops->throttle) tty->ops->throttle(tty);
  return 0;
}

int tty_unthrottle_safe(tty_struct* tty) {
  MutexGuard g(tty->throttle_mutex);
  if (!tty_test_flag(tty, TTY_THROTTLED)) return 0;
  if (tty->flow_change != TTY_UNTHROTTLE_SAFE) return 1;
  tty_clear_flag(tty, TTY_THROTTLED);
  if (tty->ops->unthrottle) tty->ops->unthrottle(tty);
  return 0;
}

// Settings change, termios_rwsem held for writing by the caller.
static void tty_apply_termios_locked(tty_struct* tty, const termios* new_termios) {
  termios old = tty->termios;
  tty->termios = *new_termios;
  const termios& lk = tty->termios_locked;
  termios& t = tty->termios;
  auto keep = [](tcflag_t now, tcflag_t was, tcflag_t locked) { return (now & ~locked) | (was & locked); };
  t.c_iflag = keep(t.c_iflag, old.c_iflag, lk.c_iflag);
  t.c_oflag = keep(t.c_oflag, old.c_oflag, lk.c_oflag);
  t.c_cflag = keep(t.c_cflag, old.c_cflag, lk.c_cflag);
  t.c_lflag = keep(t.c_lflag, old.c_lflag, lk.c_lflag);
  if (lk.c_line) t.c_line = old.c_line;
  for (int i = 0; i < NCCS; i++)
    if (lk.c_cc[i]) t.c_cc[i] = old.c_cc[i];
  if (tty->ops->set_termios)
    tty->ops->set_termios(tty, &old);
  else
    tty_termios_copy_hw(&tty->termios, &old);
  if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
    if (ld->ops->set_termios) ld->ops->set_termios(tty, &old);
    tty_ldisc_deref(ld);
  }
}

int tty_set_termios(tty_struct* tty, termios* new_termios) {
  if (WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER))
    dump_stack();
  WriteSemGuard g(tty->termios_rwsem);
  tty_apply_termios_locked(tty, new_termios);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Settings ioctls

namespace {

constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8;

int user_termio_to_termios(termios* t, const termio __user* u) {
  termio v;
  if (copy_from_user(&v, u, sizeof v)) return -EFAULT;
  t->c_iflag = (t->c_iflag & 0xFFFF0000u) | v.c_iflag;
  t->c_oflag = (t->c_oflag & 0xFFFF0000u) | v.c_oflag;
  t->c_cflag = (t->c_cflag & 0xFFFF0000u) | v.c_cflag;
  t->c_lflag = (t->c_lflag & 0xFFFF0000u) | v.c_lflag;
  t->c_line = v.c_line;
  memcpy(t->c_cc, v.c_cc, NCC);
  return 0;
}

int termios_to_user_termio(termio __user* u, const termios* t) {
  termio v{};
  v.c_iflag = static_cast<unsigned short>(t->c_iflag);
  v.c_oflag = static_cast<unsigned short>(t->c_oflag);
  v.c_cflag = static_cast<unsigned short>(t->c_cflag);
  v.c_lflag = static_cast<unsigned short>(t->c_lflag);
  v.c_line = t->c_line;
  memcpy(v.c_cc, t->c_cc, NCC);
  return copy_to_user(u, &v, sizeof v) ? -EFAULT : 0;
}

termios copy_termios(tty_struct* tty) {
  ReadSemGuard g(tty->termios_rwsem);
  return tty->termios;
}

termios copy_termios_locked(tty_struct* tty) {
  ReadSemGuard g(tty->termios_rwsem);
  return tty->termios_locked;
}

int set_termios(tty_struct* tty, void __user* arg, int opt) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  termios tmp = copy_termios(tty);
  if (opt & TERMIOS_TERMIO) {
    if (user_termio_to_termios(&tmp, static_cast<const termio __user*>(arg))) return -EFAULT;
  } else if (opt & TERMIOS_OLD) {
    if (copy_from_user(&tmp, arg, sizeof(termios_record))) return -EFAULT;
  } else {
    if (copy_from_user(&tmp, arg, sizeof(termios))) return -EFAULT;
  }
  // Speeds follow the codes; a code 0x1000 keeps the given exact speed.
  tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
  tmp.c_ospeed = tty_termios_baud_rate(&tmp);
  if (opt & TERMIOS_FLUSH) {
    if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
      if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
      tty_ldisc_deref(ld);
    }
  }
  if (opt & TERMIOS_WAIT) {
    tty_wait_until_sent(tty, 0);
    if (signal_pending(current)) return -ERESTARTSYS;
  }
  tty_set_termios(tty, &tmp);
  return 0;
}

int get_sgflags(tty_struct* tty) {
  int flags = 0;
  if (!L_FLAG(tty, ICANON)) flags |= L_FLAG(tty, ISIG) ? 0x02 : 0x20;
  if (L_FLAG(tty, ECHO)) flags |= 0x08;
  if (O_FLAG(tty, OPOST) && O_FLAG(tty, ONLCR)) flags |= 0x10;
  return flags;
}

int get_sgttyb(tty_struct* tty, sgttyb __user* sgttyb_) {
  sgttyb tmp;
  {
    ReadSemGuard g(tty->termios_rwsem);
    tmp.sg_ispeed = static_cast<char>(tty->termios.c_ispeed);
    tmp.sg_ospeed = static_cast<char>(tty->termios.c_ospeed);
    tmp.sg_erase = static_cast<char>(tty->termios.c_cc[VERASE]);
    tmp.sg_kill = static_cast<char>(tty->termios.c_cc[VKILL]);
    tmp.sg_flags = get_sgflags(tty);
  }
  return copy_to_user(sgttyb_, &tmp, sizeof tmp) ? -EFAULT : 0;
}

void set_sgflags(termios* t, int flags) {
  t->c_iflag = ICRNL | IXON;
  t->c_oflag = 0;
  t->c_lflag = ISIG | ICANON;
  if (flags & 0x02) {
    t->c_iflag = 0;
    t->c_lflag &= ~ICANON;
  }
  if (flags & 0x08) t->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  if (flags & 0x10) t->c_oflag |= OPOST | ONLCR;
  if (flags & 0x20) {
    t->c_iflag = 0;
    t->c_lflag &= ~(ISIG | ICANON);
  }
  if (!(t->c_lflag & ICANON)) {
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
  }
}

int set_sgttyb(tty_struct* tty, const sgttyb __user* sgttyb_) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  sgttyb tmp;
  if (copy_from_user(&tmp, sgttyb_, sizeof tmp)) return -EFAULT;
  termios t;
  {
    WriteSemGuard g(tty->termios_rwsem);
    t = tty->termios;
    t.c_cc[VERASE] = static_cast<cc_t>(tmp.sg_erase);
    t.c_cc[VKILL] = static_cast<cc_t>(tmp.sg_kill);
    set_sgflags(&t, tmp.sg_flags);
    tty_termios_encode_baud_rate(&t, t.c_ispeed, t.c_ospeed);
  }
  tty_set_termios(tty, &t);
  return 0;
}

int get_ltchars(tty_struct* tty, ltchars __user* ltchars_) {
  ltchars tmp;
  {
    ReadSemGuard g(tty->termios_rwsem);
    tmp.t_suspc = static_cast<char>(tty->termios.c_cc[VSUSP]);
    tmp.t_dsuspc = static_cast<char>(tty->termios.c_cc[VSUSP]);
    tmp.t_rprntc = static_cast<char>(tty->termios.c_cc[VREPRINT]);
    tmp.t_flushc = static_cast<char>(tty->termios.c_cc[VEOL2]);
    tmp.t_werasc = static_cast<char>(tty->termios.c_cc[VWERASE]);
    tmp.t_lnextc = static_cast<char>(tty->termios.c_cc[VLNEXT]);
  }
  return copy_to_user(ltchars_, &tmp, sizeof tmp) ? -EFAULT : 0;
}

int set_ltchars(tty_struct* tty, const ltchars __user* ltchars_) {
  ltchars tmp;
  if (copy_from_user(&tmp, ltchars_, sizeof tmp)) return -EFAULT;
  WriteSemGuard g(tty->termios_rwsem);
  tty->termios.c_cc[VSUSP] = static_cast<cc_t>(tmp.t_suspc);
  tty->termios.c_cc[VREPRINT] = static_cast<cc_t>(tmp.t_rprntc);
  tty->termios.c_cc[VEOL2] = static_cast<cc_t>(tmp.t_flushc);
  tty->termios.c_cc[VWERASE] = static_cast<cc_t>(tmp.t_werasc);
  tty->termios.c_cc[VLNEXT] = static_cast<cc_t>(tmp.t_lnextc);
  return 0;
}

int tty_change_softcar(tty_struct* tty, int arg) {
  tcflag_t bit = arg ? CLOCAL : 0;
  WriteSemGuard g(tty->termios_rwsem);
  termios old = tty->termios;
  tty->termios.c_cflag &= ~CLOCAL;
  tty->termios.c_cflag |= bit;
  if (tty->ops->set_termios) tty->ops->set_termios(tty, &old);
  if ((tty->termios.c_cflag & CLOCAL) != bit) return -EINVAL;
  return 0;
}

template <typename T>
int put_out(void __user* p, const T& v) {
  return copy_to_user(p, &v, sizeof v) ? -EFAULT : 0;
}

}  // namespace

int tty_mode_ioctl(tty_struct* tty, filp*, unsigned cmd, unsigned long arg) {
  tty_struct* real_tty =
      tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER ? tty->link : tty;
  void __user* p = reinterpret_cast<void __user*>(arg);
  switch (cmd) {
    case TIOCGETP:
      return get_sgttyb(real_tty, static_cast<sgttyb __user*>(p));
    case TIOCSETP:
    case TIOCSETN:
      return set_sgttyb(real_tty, static_cast<const sgttyb __user*>(p));
    case TIOCGLTC:
      return get_ltchars(real_tty, static_cast<ltchars __user*>(p));
    case TIOCSLTC:
      return set_ltchars(real_tty, static_cast<const ltchars __user*>(p));
    case TCSETSF:
      return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
      return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
      return set_termios(real_tty, p, TERMIOS_OLD);
    case TCGETS: {
      termios t = copy_termios(real_tty);
      return copy_to_user(p, &t, sizeof(termios_record)) ? -EFAULT : 0;
    }
    case TCGETS2:
      return put_out(p, copy_termios(real_tty));
    case TCSETSF2:
      return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
      return set_termios(real_tty, p, TERMIOS_WAIT);
    case TCSETS2:
      return set_termios(real_tty, p, 0);
    case TCGETA: {
      termios t = copy_termios(real_tty);
      return termios_to_user_termio(static_cast<termio __user*>(p), &t);
    }
    case TCSETAF:
      return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
      return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
      return set_termios(real_tty, p, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS: {
      termios t = copy_termios_locked(real_tty);
      return copy_to_user(p, &t, sizeof(termios_record)) ? -EFAULT : 0;
    }
    case TIOCSLCKTRMIOS: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      termios t = copy_termios_locked(real_tty);
      if (copy_from_user(&t, p, sizeof(termios_record))) return -EFAULT;
      WriteSemGuard g(real_tty->termios_rwsem);
      real_tty->termios_locked = t;
      return 0;
    }
    case TIOCGSOFTCAR: {
      termios t = copy_termios(real_tty);
      return put_out(p, static_cast<int>((t.c_cflag & CLOCAL) ? 1 : 0));
    }
    case TIOCSSOFTCAR: {
      int v;
      if (copy_from_user(&v, p, sizeof v)) return -EFAULT;
      return tty_change_softcar(real_tty, v);
    }
    default:
      return -ENOIOCTLCMD;
  }
}

int __tty_perform_flush(tty_struct* tty, unsigned long arg) {
  if (arg != TCIFLUSH && arg != TCOFLUSH && arg != TCIOFLUSH) return -EINVAL;
  tty_ldisc* ld = tty->ldisc;
  if (arg != TCOFLUSH && ld && ld->ops->flush_buffer) {
    ld->ops->flush_buffer(tty);
    tty_unthrottle(tty);
  }
  if (arg != TCIFLUSH) tty_driver_flush_buffer(tty);
  return 0;
}

int tty_perform_flush(tty_struct* tty, unsigned long arg) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  LdiscRef ld(tty_ldisc_ref_wait(tty));
  return __tty_perform_flush(tty, arg);
}

int n_tty_ioctl_helper(tty_struct* tty, filp* file, unsigned cmd, unsigned long arg) {
  int retval;
  switch (cmd) {
    case TCXONC:
      retval = tty_check_change(tty);
      if (retval) return retval;
      switch (arg) {
        case TCOOFF: {
          SpinLockIrqSave g(tty->flow_lock);
          if (!tty->flow_stopped) {
            tty->flow_stopped = 1;
            __stop_tty(tty);
          }
          break;
        }
        case TCOON: {
          SpinLockIrqSave g(tty->flow_lock);
          if (tty->flow_stopped) {
            tty->flow_stopped = 0;
            __start_tty(tty);
          }
          break;
        }
        case TCIOFF:
          if (STOP_CHAR(tty)) return tty_send_xchar(tty, static_cast<char>(STOP_CHAR(tty)));
          break;
        case TCION:
          if (START_CHAR(tty)) return tty_send_xchar(tty, static_cast<char>(START_CHAR(tty)));
          break;
        default:
          return -EINVAL;
      }
      return 0;
    case TCFLSH:
      retval = tty_check_change(tty);
      if (retval) return retval;
      return __tty_perform_flush(tty, arg);
    default:
      return tty_mode_ioctl(tty, file, cmd, arg);
  }
}

}  // namespace krevo
