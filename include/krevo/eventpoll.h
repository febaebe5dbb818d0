// epoll: a descriptor that watches other descriptors' readiness. Each watched (file,
// descriptor) pair is an item hooked into the file's poll wait queues; a wake-up puts the
// item on the set's ready list, and epoll_wait hands the ready items to user space.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct filp;
struct sigset_t;
struct ctl_table;

// The user's record: o32 lays the 64-bit data at offset 8, after four bytes of padding
// that the kernel neither reads nor writes.
struct epoll_event {
  u32 events;
  u32 __pad;
  u64 data;
};
static_assert(sizeof(epoll_event) == 16 && __builtin_offsetof(epoll_event, events) == 0 &&
              __builtin_offsetof(epoll_event, data) == 8);

constexpr unsigned EPOLLIN = 0x1, EPOLLPRI = 0x2, EPOLLOUT = 0x4, EPOLLERR = 0x8, EPOLLHUP = 0x10,
                   EPOLLRDNORM = 0x40, EPOLLRDBAND = 0x80, EPOLLWRNORM = EPOLLOUT, EPOLLWRBAND = 0x100,
                   EPOLLMSG = 0x400, EPOLLRDHUP = 0x2000;
constexpr unsigned EPOLLEXCLUSIVE = 1u << 28, EPOLLWAKEUP = 1u << 29, EPOLLONESHOT = 1u << 30,
                   EPOLLET = 1u << 31;
constexpr int EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3;
constexpr int EPOLL_CLOEXEC = 0x80000;

// The most items the user owning a set may have in all its sets ("max_user_watches").
extern unsigned long max_user_watches;
// The /proc/sys/fs/epoll entries.
extern ctl_table epoll_table[];

bool is_file_epoll(const filp* f);
// Unlinks a file that is going away from every set that watches it.
void eventpoll_release_file(filp* file);
// Makes the item caches, sets the default limit and registers the settings (start-up).
int eventpoll_init();

long sys_epoll_create(int size);
long sys_epoll_create1(int flags);
long sys_epoll_ctl(int epfd, int op, int fd, epoll_event __user* event);
long sys_epoll_wait(int epfd, epoll_event __user* events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, epoll_event __user* events, int maxevents, int timeout,
                     const sigset_t __user* sigmask, size_t sigsetsize);

}  // namespace krevo
