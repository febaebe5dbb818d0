// Poll: the event bits of the MIPS port, the table a poll operation registers its wait
// queues with, and the registration state of one select or poll call.
#pragma once
#include <krevo/ktime.h>
#include <krevo/time64.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct filp;
struct task_struct;
struct sigset_t;

constexpr unsigned POLLIN = 0x0001, POLLPRI = 0x0002, POLLOUT = 0x0004, POLLERR = 0x0008, POLLHUP = 0x0010,
                   POLLNVAL = 0x0020, POLLRDNORM = 0x0040, POLLRDBAND = 0x0080, POLLWRNORM = POLLOUT,
                   POLLWRBAND = 0x0100, POLLMSG = 0x0400, POLLFREE = 0x4000, POLL_BUSY_LOOP = 0x8000;
// What a file without a poll operation reports: always readable and writable.
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// A poll operation calls queue_proc (when set) for every wait queue that signals a
// change of its readiness, and returns its current mask; key holds the events the
// caller wants (the operation may skip work for the others). No queue_proc: register
// nothing.
struct poll_table_struct {
  void (*queue_proc)(filp* file, wait_queue_head* wq, poll_table_struct* p);
  unsigned key;
};
using poll_table = poll_table_struct;

inline void poll_wait(filp* file, wait_queue_head* wq, poll_table* p) {
  if (p && p->queue_proc && wq) p->queue_proc(file, wq, p);
}
inline void init_poll_funcptr(poll_table* pt, void (*qproc)(filp*, wait_queue_head*, poll_table*)) {
  pt->queue_proc = qproc;
  pt->key = ~0u;
}

// One registration: the file (referenced), the events of interest, the entry on the queue.
struct poll_table_entry {
  struct filp* filp;
  unsigned key;
  wait_queue_entry wait;
  wait_queue_head* wait_address;
};

constexpr int N_INLINE_POLL_ENTRIES = 18;

// The state of one select or poll call, on the caller's stack.
struct poll_wqueues {
  poll_table pt;
  void* table;  // the newest page of further entries
  task_struct* polling_task;
  int triggered;
  int error;
  int inline_index;
  poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

// The user's poll record.
struct pollfd {
  s32 fd;
  s16 events;
  s16 revents;
};

void poll_initwait(poll_wqueues* pwq);
void poll_freewait(poll_wqueues* pwq);
// Sleeps (unless a registered queue was woken) until expires (absolute, monotonic; null:
// no end) within slack nanoseconds: 0 when the time ran out, else -EINTR.
int poll_schedule_timeout(poll_wqueues* pwq, long state, ktime_t* expires, unsigned long slack);
// The end time now + (sec, nsec), zero for a zero time; -EINVAL for an invalid time.
int poll_select_set_timeout(timespec64* to, s64 sec, long nsec);
// How late the call may wake, in nanoseconds.
long select_estimate_accuracy(const timespec64* end);
// Writes the time left before end to p ({s, us} or {s, ns}); returns ret, or -EINTR for
// -ERESTARTNOHAND when the time could not be written.
int poll_select_copy_remaining(const timespec64* end, void __user* p, bool timeval, int ret);
// The signal mask a call with a mask argument runs under (none when sigmask is null): 0,
// -EINVAL for a size other than the set's or -EFAULT; the old mask goes to saved.
int set_call_sigmask(const sigset_t __user* sigmask, size_t sigsetsize, sigset_t* saved);
// Puts the old mask back after such a call; when the call was interrupted by a signal to
// deliver, only once that signal's handler frame is set up.
void restore_call_sigmask(const sigset_t __user* sigmask, sigset_t* saved, bool interrupted);
int core_sys_select(int n, void __user* inp, void __user* outp, void __user* exp, timespec64* end);
int do_sys_poll(pollfd __user* ufds, unsigned nfds, timespec64* end);

}  // namespace krevo
