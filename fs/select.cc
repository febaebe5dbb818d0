// select, pselect6, poll and ppoll: ask each file's poll operation for its readiness,
// registering the caller on the wait queues that signal a change on the first pass, then
// sleep until a wake-up or the end time and scan again.
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/hrtimer.h>
#include <krevo/kernel.h>
#include <krevo/ktime.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>
#include <krevo/time.h>
#include <krevo/time64.h>
#include <krevo/timekeeping.h>
#include <krevo/vmalloc.h>
#include "asm/page.h"
#include "asm/thread_info.h"
#include "asm/uaccess.h"

namespace krevo {

static_assert(POLLIN == 0x1 && POLLPRI == 0x2 && POLLOUT == 0x4 && POLLERR == 0x8 && POLLHUP == 0x10 &&
              POLLNVAL == 0x20 && POLLRDNORM == 0x40 && POLLRDBAND == 0x80 && POLLWRBAND == 0x100 &&
              POLLMSG == 0x400);
static_assert(sizeof(pollfd) == 8 && __builtin_offsetof(pollfd, revents) == 6);

namespace {

constexpr unsigned POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned POLLEX_SET = POLLPRI;
static_assert(POLLIN_SET == 0xd9 && POLLOUT_SET == 0x10c && DEFAULT_POLLMASK == 0x45);

constexpr long MAX_SLACK = 100 * NSEC_PER_MSEC;
constexpr unsigned PER_PERSONALITY_STICKY_TIMEOUTS = 0x4000000;

constexpr int POLL_TABLE_ENTRIES =
    static_cast<int>((PAGE_SIZE - 2 * sizeof(void*)) / sizeof(poll_table_entry));

struct poll_table_page {
  poll_table_page* next;
  poll_table_entry* entry;
  poll_table_entry entries[];
};

int pollwake(wait_queue_entry* wait, unsigned mode, int sync, void* key) {
  auto* entry = container_of(wait, poll_table_entry, wait);
  unsigned k = static_cast<unsigned>(reinterpret_cast<uintptr_t>(key));
  if (k && !(k & entry->key)) return 0;
  auto* pwq = static_cast<poll_wqueues*>(wait->private_);
  // The flag is seen before the task is woken: a wake-up between its scan and its
  // sleep is not lost.
  __atomic_store_n(&pwq->triggered, 1, __ATOMIC_RELEASE);
  wait_queue_entry dummy;
  init_waitqueue_entry(&dummy, pwq->polling_task);
  return default_wake_function(&dummy, mode, sync, key);
}

poll_table_entry* poll_get_entry(poll_wqueues* p) {
  if (p->inline_index < N_INLINE_POLL_ENTRIES) return p->inline_entries + p->inline_index++;
  poll_table_page* table = static_cast<poll_table_page*>(p->table);
  if (!table || reinterpret_cast<char*>(table->entry + 1) > reinterpret_cast<char*>(table) + PAGE_SIZE) {
    auto* fresh = reinterpret_cast<poll_table_page*>(__get_free_page(GFP_KERNEL));
    if (!fresh) {
      p->error = -ENOMEM;
      return nullptr;
    }
    fresh->entry = fresh->entries;
    fresh->next = table;
    p->table = fresh;
    table = fresh;
  }
  return table->entry++;
}

void __pollwait(filp* file, wait_queue_head* wq, poll_table* p) {
  auto* pwq = container_of(p, poll_wqueues, pt);
  poll_table_entry* entry = poll_get_entry(pwq);
  if (!entry) return;
  entry->filp = get_file(file);
  entry->wait_address = wq;
  entry->key = p->key;
  entry->wait.flags = 0;
  entry->wait.func = pollwake;
  entry->wait.private_ = pwq;
  add_wait_queue(wq, &entry->wait);
}

void free_poll_entry(poll_table_entry* entry) {
  remove_wait_queue(entry->wait_address, &entry->wait);
  fput(entry->filp);
}

ktime_t end_to_ktime(const timespec64* end) {
  if (end->tv_sec >= KTIME_SEC_MAX) return KTIME_MAX;
  return timespec64_to_ktime(*end);
}

bool timespec64_is_zero(const timespec64* t) { return !t->tv_sec && !t->tv_nsec; }

// One file's readiness: its poll operation's mask, or readable and writable without one.
unsigned file_poll(filp* f, poll_table* wait) { return f->fops->poll ? f->fops->poll(f, wait) : DEFAULT_POLLMASK; }

}  // namespace

void poll_initwait(poll_wqueues* pwq) {
  init_poll_funcptr(&pwq->pt, __pollwait);
  pwq->polling_task = current;
  pwq->triggered = 0;
  pwq->error = 0;
  pwq->table = nullptr;
  pwq->inline_index = 0;
}

void poll_freewait(poll_wqueues* pwq) {
  for (int i = 0; i < pwq->inline_index; i++) free_poll_entry(pwq->inline_entries + i);
  auto* p = static_cast<poll_table_page*>(pwq->table);
  while (p) {
    poll_table_entry* entry = p->entry;
    while (entry > p->entries) free_poll_entry(--entry);
    poll_table_page* old = p;
    p = p->next;
    free_page(reinterpret_cast<unsigned long>(old));
  }
}

int poll_schedule_timeout(poll_wqueues* pwq, long state, ktime_t* expires, unsigned long slack) {
  int rc = -EINTR;
  set_current_state(state);
  if (!__atomic_load_n(&pwq->triggered, __ATOMIC_ACQUIRE)) rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
  __set_current_state(TASK_RUNNING);
  __atomic_store_n(&pwq->triggered, 0, __ATOMIC_SEQ_CST);
  return rc;
}

long select_estimate_accuracy(const timespec64* tv) {
  if (current->prio < MAX_RT_PRIO) return 0;
  timespec64 now;
  ktime_get_ts64(&now);
  timespec64 rem = timespec64_sub(*tv, now);
  long slack;
  if (rem.tv_sec < 0) {
    slack = 0;
  } else {
    long divfactor = task_nice(current) > 0 ? 200 : 1000;
    if (rem.tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor))
      slack = MAX_SLACK;
    else
      slack = min(static_cast<long>(rem.tv_nsec / divfactor + rem.tv_sec * (NSEC_PER_SEC / divfactor)), MAX_SLACK);
  }
  return max(slack, static_cast<long>(current->timer_slack_ns));
}

int poll_select_set_timeout(timespec64* to, s64 sec, long nsec) {
  timespec64 ts = {sec, nsec};
  if (!timespec64_valid(&ts)) return -EINVAL;
  if (!sec && !nsec) {
    to->tv_sec = to->tv_nsec = 0;
  } else {
    ktime_get_ts64(to);
    *to = timespec64_add_safe(*to, ts);
  }
  return 0;
}

int poll_select_copy_remaining(const timespec64* end_time, void __user* p, bool timeval, int ret) {
  if (!p) return ret;
  if (current->personality & PER_PERSONALITY_STICKY_TIMEOUTS) goto sticky;
  if (timespec64_is_zero(end_time)) return ret;
  {
    timespec64 rts;
    ktime_get_ts64(&rts);
    rts = timespec64_sub(*end_time, rts);
    if (rts.tv_sec < 0) rts.tv_sec = rts.tv_nsec = 0;
    bool fault;
    if (timeval) {
      struct timeval rtv = {static_cast<s32>(rts.tv_sec), static_cast<s32>(rts.tv_nsec / NSEC_PER_USEC)};
      fault = copy_to_user(p, &rtv, sizeof(rtv)) != 0;
    } else {
      struct timespec rt = {static_cast<s32>(rts.tv_sec), static_cast<s32>(rts.tv_nsec)};
      fault = copy_to_user(p, &rt, sizeof(rt)) != 0;
    }
    if (!fault) return ret;
  }
sticky:
  // The call cannot be restarted with a time-out that was not updated.
  if (ret == -ERESTARTNOHAND) ret = -EINTR;
  return ret;
}

// --- select ---------------------------------------------------------------------------------

namespace {

// The six sets: three given, three results; word i holds descriptors 32i .. 32i + 31.
struct fd_set_bits {
  unsigned long *in, *out, *ex, *res_in, *res_out, *res_ex;
};

constexpr unsigned FDS_BITPERLONG = 8 * sizeof(unsigned long);
constexpr unsigned long fds_longs(unsigned n) { return (n + FDS_BITPERLONG - 1) / FDS_BITPERLONG; }
constexpr unsigned long fds_bytes(unsigned n) { return fds_longs(n) * sizeof(unsigned long); }
constexpr unsigned SELECT_STACK_ALLOC = 256;

int get_fd_set(unsigned long nr, void __user* ufdset, unsigned long* fdset) {
  nr = fds_bytes(static_cast<unsigned>(nr));
  if (ufdset) return copy_from_user(fdset, ufdset, nr) ? -EFAULT : 0;
  memset(fdset, 0, nr);
  return 0;
}

int set_fd_set(unsigned long nr, void __user* ufdset, const unsigned long* fdset) {
  if (ufdset) return copy_to_user(ufdset, fdset, fds_bytes(static_cast<unsigned>(nr))) ? -EFAULT : 0;
  return 0;
}

// The highest open descriptor set in any set, plus one, or -EBADF for a set bit of a
// descriptor that is not open.
int max_select_fd(unsigned long n, const fd_set_bits* fds) {
  fdtable* fdt = rcu_dereference(current->files->table);
  const unsigned long* open_fds = fdt->open_bits;
  int max = 0;
  for (unsigned long i = fds_longs(static_cast<unsigned>(n)); i--;) {
    unsigned long set = fds->in[i] | fds->out[i] | fds->ex[i];
    if (unsigned rem = n % FDS_BITPERLONG; rem && i == n / FDS_BITPERLONG) set &= ~(~0ul << rem);
    if (!set) continue;
    if (set & ~open_fds[i]) return -EBADF;
    if (!max) max = static_cast<int>(i * FDS_BITPERLONG + FDS_BITPERLONG - static_cast<unsigned>(__builtin_clzl(set)));
  }
  return max;
}

int do_select(int n, fd_set_bits* fds, timespec64* end_time) {
  int retval;
  rcu_read_lock();
  retval = max_select_fd(static_cast<unsigned long>(n), fds);
  rcu_read_unlock();
  if (retval < 0) return retval;
  n = retval;
  poll_wqueues table;
  poll_initwait(&table);
  poll_table* wait = &table.pt;
  ktime_t expire, *to = nullptr;
  bool timed_out = false;
  unsigned long slack = 0;
  if (end_time && timespec64_is_zero(end_time)) {
    wait->queue_proc = nullptr;
    timed_out = true;
  }
  if (end_time && !timed_out) slack = static_cast<unsigned long>(select_estimate_accuracy(end_time));
  retval = 0;
  for (;;) {
    unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
    unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
    for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
      unsigned long in = *inp++, out = *outp++, ex = *exp++;
      unsigned long all_bits = in | out | ex;
      if (!all_bits) {
        i += FDS_BITPERLONG;
        continue;
      }
      unsigned long res_in = 0, res_out = 0, res_ex = 0;
      for (unsigned long bit = 1; bit && i < n; bit <<= 1, i++) {
        if (!(bit & all_bits)) continue;
        fd_ref f = __fdget(static_cast<unsigned>(i));
        if (!f) continue;
        wait->key = POLLEX_SET | ((in & bit) ? POLLIN_SET : 0) | ((out & bit) ? POLLOUT_SET : 0);
        unsigned mask = file_poll(f.file(), wait);
        fd_ref_put(f);
        if ((mask & POLLIN_SET) && (in & bit)) {
          res_in |= bit;
          retval++;
          wait->queue_proc = nullptr;
        }
        if ((mask & POLLOUT_SET) && (out & bit)) {
          res_out |= bit;
          retval++;
          wait->queue_proc = nullptr;
        }
        if ((mask & POLLEX_SET) && (ex & bit)) {
          res_ex |= bit;
          retval++;
          wait->queue_proc = nullptr;
        }
      }
      if (res_in) *rinp = res_in;
      if (res_out) *routp = res_out;
      if (res_ex) *rexp = res_ex;
      cond_resched();
    }
    wait->queue_proc = nullptr;
    if (retval || timed_out || signal_pending(current)) break;
    if (table.error) {
      retval = table.error;
      break;
    }
    if (end_time && !to) {
      expire = end_to_ktime(end_time);
      to = &expire;
    }
    if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack)) timed_out = true;
  }
  poll_freewait(&table);
  return retval;
}

}  // namespace

int core_sys_select(int n, void __user* inp, void __user* outp, void __user* exp, timespec64* end_time) {
  if (n < 0) return -EINVAL;
  unsigned max_fds;
  rcu_read_lock();
  max_fds = rcu_dereference(current->files->table)->capacity;
  rcu_read_unlock();
  if (static_cast<unsigned>(n) > max_fds) n = static_cast<int>(max_fds);
  unsigned long stack_fds[SELECT_STACK_ALLOC / sizeof(unsigned long)];
  unsigned long size = fds_bytes(static_cast<unsigned>(n));
  void* bits = stack_fds;
  if (size > sizeof(stack_fds) / 6) {
    unsigned long total = 6 * size;
    bits = total > PAGE_SIZE ? vmalloc(total) : kmalloc(total, GFP_KERNEL);
    if (!bits) return -ENOMEM;
  }
  auto* b = static_cast<unsigned long*>(bits);
  unsigned long words = size / sizeof(unsigned long);
  fd_set_bits fds = {b, b + words, b + 2 * words, b + 3 * words, b + 4 * words, b + 5 * words};
  int ret;
  if ((ret = get_fd_set(static_cast<unsigned long>(n), inp, fds.in)) ||
      (ret = get_fd_set(static_cast<unsigned long>(n), outp, fds.out)) ||
      (ret = get_fd_set(static_cast<unsigned long>(n), exp, fds.ex)))
    goto out;
  memset(fds.res_in, 0, 3 * size);
  ret = do_select(n, &fds, end_time);
  if (ret < 0) goto out;
  if (!ret) {
    ret = -ERESTARTNOHAND;
    if (signal_pending(current)) goto out;
    ret = 0;
  }
  if (set_fd_set(static_cast<unsigned long>(n), inp, fds.res_in) ||
      set_fd_set(static_cast<unsigned long>(n), outp, fds.res_out) ||
      set_fd_set(static_cast<unsigned long>(n), exp, fds.res_ex))
    ret = -EFAULT;
out:
  if (bits != stack_fds) {
    if (6 * size > PAGE_SIZE)
      vfree(bits);
    else
      kfree(bits);
  }
  return ret;
}

long sys_select(int n, void __user* inp, void __user* outp, void __user* exp, timeval __user* tvp) {
  timespec64 end_time, *to = nullptr;
  if (tvp) {
    timeval tv;
    if (copy_from_user(&tv, tvp, sizeof(tv))) return -EFAULT;
    to = &end_time;
    if (poll_select_set_timeout(to, static_cast<s64>(tv.tv_sec) + tv.tv_usec / USEC_PER_SEC,
                                (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
      return -EINVAL;
  }
  int ret = core_sys_select(n, inp, outp, exp, to);
  return poll_select_copy_remaining(&end_time, tvp, true, ret);
}

namespace {

// The end time of a {seconds, nanoseconds} time-out, if one is given (*to then points to
// end): 0, -EFAULT or -EINVAL.
int get_end_time(const timespec __user* tsp, timespec64* end, timespec64** to) {
  if (!tsp) return 0;
  timespec ts;
  if (copy_from_user(&ts, tsp, sizeof(ts))) return -EFAULT;
  *to = end;
  return poll_select_set_timeout(end, ts.tv_sec, ts.tv_nsec) ? -EINVAL : 0;
}

}  // namespace

// The signal mask a pselect6, ppoll or epoll_pwait call runs under: 0, or an error for a
// bad set.
int set_call_sigmask(const sigset_t __user* sigmask, size_t sigsetsize, sigset_t* saved) {
  if (!sigmask) return 0;
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t ksigmask;
  if (copy_from_user(&ksigmask, sigmask, sizeof(ksigmask))) return -EFAULT;
  sigdelset(&ksigmask, SIGKILL);
  sigdelset(&ksigmask, SIGSTOP);
  *saved = current->blocked;
  set_current_blocked(&ksigmask);
  return 0;
}

// After the call: the old mask comes back now, or, when the call was interrupted by a
// signal to deliver, after that signal's handler was set up under the call's mask.
void restore_call_sigmask(const sigset_t __user* sigmask, sigset_t* saved, bool interrupted) {
  if (!sigmask) return;
  if (interrupted) {
    current->saved_sigmask = *saved;
    set_ti_thread_flag(task_thread_info(current), TIF_RESTORE_SIGMASK);
  } else {
    set_current_blocked(saved);
  }
}

long sys_pselect6(int n, void __user* inp, void __user* outp, void __user* exp, timespec __user* tsp,
                  void __user* sig) {
  timespec64 end_time, *to = nullptr;
  if (int err = get_end_time(tsp, &end_time, &to)) return err;
  u32 words[2] = {0, 0};
  if (sig && copy_from_user(words, sig, sizeof(words))) return -EFAULT;
  const sigset_t __user* sigmask = reinterpret_cast<const sigset_t __user*>(static_cast<uintptr_t>(words[0]));
  sigset_t saved;
  int ret = set_call_sigmask(sigmask, words[1], &saved);
  if (ret) return ret;
  ret = core_sys_select(n, inp, outp, exp, to);
  ret = poll_select_copy_remaining(&end_time, tsp, false, ret);
  restore_call_sigmask(sigmask, &saved, ret == -ERESTARTNOHAND);
  return ret;
}

// --- poll -----------------------------------------------------------------------------------

namespace {

struct poll_list {
  poll_list* next;
  int len;
  pollfd entries[];
};

constexpr unsigned POLL_STACK_ALLOC = 256;
constexpr int N_STACK_PPS = static_cast<int>((POLL_STACK_ALLOC - sizeof(poll_list)) / sizeof(pollfd));
constexpr int POLLFD_PER_PAGE = static_cast<int>((PAGE_SIZE - sizeof(poll_list)) / sizeof(pollfd));
static_assert(N_STACK_PPS == 31 && POLLFD_PER_PAGE == 511);

unsigned do_pollfd(pollfd* pfd, poll_table* pwait) {
  unsigned mask = 0;
  int fd = pfd->fd;
  if (fd >= 0) {
    fd_ref f = __fdget(static_cast<unsigned>(fd));
    mask = POLLNVAL;
    if (f) {
      unsigned filter = static_cast<unsigned>(pfd->events) | POLLERR | POLLHUP;
      if (pwait) pwait->key = filter;
      mask = file_poll(f.file(), pwait) & filter;
      fd_ref_put(f);
    }
  }
  pfd->revents = static_cast<short>(mask);
  return mask;
}

int do_poll(poll_list* list, poll_wqueues* wait, timespec64* end_time) {
  poll_table* pt = &wait->pt;
  ktime_t expire, *to = nullptr;
  bool timed_out = false;
  int count = 0;
  unsigned long slack = 0;
  if (end_time && timespec64_is_zero(end_time)) {
    pt->queue_proc = nullptr;
    timed_out = true;
  }
  if (end_time && !timed_out) slack = static_cast<unsigned long>(select_estimate_accuracy(end_time));
  for (;;) {
    for (poll_list* walk = list; walk; walk = walk->next) {
      for (pollfd* pfd = walk->entries; pfd != walk->entries + walk->len; pfd++) {
        if (do_pollfd(pfd, pt)) {
          count++;
          pt->queue_proc = nullptr;
        }
      }
    }
    pt->queue_proc = nullptr;
    if (!count) {
      count = wait->error;
      if (signal_pending(current)) count = -EINTR;
    }
    if (count || timed_out) break;
    if (end_time && !to) {
      expire = end_to_ktime(end_time);
      to = &expire;
    }
    if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack)) timed_out = true;
  }
  return count;
}

long do_restart_poll(restart_block* restart_block);

}  // namespace

int do_sys_poll(pollfd __user* ufds, unsigned nfds, timespec64* end_time) {
  if (nfds > task_rlimit(current, RLIMIT_NOFILE)) return -EINVAL;
  long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
  auto* const head = reinterpret_cast<poll_list*>(stack_pps);
  poll_list* walk = head;
  unsigned long todo = nfds;
  int err = -EFAULT;
  walk->next = nullptr;
  walk->len = static_cast<int>(min<unsigned long>(todo, N_STACK_PPS));
  for (;;) {
    todo -= static_cast<unsigned long>(walk->len);
    if (copy_from_user(walk->entries, ufds + nfds - todo - static_cast<unsigned long>(walk->len),
                       sizeof(pollfd) * static_cast<unsigned long>(walk->len)))
      goto out_fds;
    if (!todo) break;
    int len = static_cast<int>(min<unsigned long>(todo, POLLFD_PER_PAGE));
    walk = walk->next = static_cast<poll_list*>(kmalloc(sizeof(poll_list) + sizeof(pollfd) * len, GFP_KERNEL));
    if (!walk) {
      err = -ENOMEM;
      goto out_fds;
    }
    walk->next = nullptr;
    walk->len = len;
  }
  {
    poll_wqueues table;
    poll_initwait(&table);
    int fdcount = do_poll(head, &table, end_time);
    poll_freewait(&table);
    unsigned long done = 0;
    for (walk = head; walk; walk = walk->next) {
      for (int j = 0; j < walk->len; j++, done++)
        if (__put_user(walk->entries[j].revents, &ufds[done].revents)) goto out_fds;
    }
    err = fdcount;
  }
out_fds:
  walk = head->next;
  while (walk) {
    poll_list* pos = walk;
    walk = walk->next;
    kfree(pos);
  }
  return err;
}

namespace {

long do_restart_poll(restart_block* restart_block) {
  auto& r = restart_block->poll;
  timespec64 end_time, *to = nullptr;
  if (r.has_timeout) {
    end_time.tv_sec = r.tv_sec;
    end_time.tv_nsec = r.tv_nsec;
    to = &end_time;
  }
  int ret = do_sys_poll(r.ufds, r.nfds, to);
  if (ret == -EINTR) {
    restart_block->fn = do_restart_poll;
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

}  // namespace

long sys_poll(pollfd __user* ufds, unsigned nfds, int timeout_msecs) {
  timespec64 end_time, *to = nullptr;
  if (timeout_msecs >= 0) {
    to = &end_time;
    (void)poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
                                  NSEC_PER_MSEC * static_cast<long>(timeout_msecs % MSEC_PER_SEC));
  }
  int ret = do_sys_poll(ufds, nfds, to);
  if (ret == -EINTR) {
    // Restarted with the same end time: time already waited is not waited again.
    restart_block* restart_block = &current->restart_block;
    restart_block->fn = do_restart_poll;
    restart_block->poll.ufds = ufds;
    restart_block->poll.nfds = nfds;
    if (timeout_msecs >= 0) {
      restart_block->poll.tv_sec = end_time.tv_sec;
      restart_block->poll.tv_nsec = end_time.tv_nsec;
      restart_block->poll.has_timeout = 1;
    } else {
      restart_block->poll.has_timeout = 0;
    }
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

long sys_ppoll(pollfd __user* ufds, unsigned nfds, timespec __user* tsp, const void __user* sigmask,
               size_t sigsetsize) {
  timespec64 end_time, *to = nullptr;
  if (int err = get_end_time(tsp, &end_time, &to)) return err;
  sigset_t saved;
  int ret = set_call_sigmask(static_cast<const sigset_t __user*>(sigmask), sigsetsize, &saved);
  if (ret) return ret;
  ret = do_sys_poll(ufds, nfds, to);
  // Restarting with the same signal mask and time-out after a handler is not allowed.
  if (ret == -EINTR) ret = -ERESTARTNOHAND;
  restore_call_sigmask(static_cast<const sigset_t __user*>(sigmask), &saved, ret == -ERESTARTNOHAND);
  return poll_select_copy_remaining(&end_time, tsp, false, ret);
}

}  // namespace krevo
