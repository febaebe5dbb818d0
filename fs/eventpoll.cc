// epoll sets. A set ("[eventpoll]" on the shared anonymous inode) keeps its items in a
// tree by (file, descriptor); each item hooks a wait entry into every wait queue its
// file's poll operation registers, and a wake-up there puts the item on the set's ready
// list. epoll_wait moves the ready list aside under the set's mutex and re-polls each
// item while copying; wake-ups meanwhile chain their items on the overflow chain, which
// goes back onto the ready list at the end.
//
// Sets may watch sets. Additions that make or extend such a topology run under epmutex,
// refuse loops and deep nests (-ELOOP) and bound the number of wake-up paths that reach
// every plain file below the set (-EINVAL); nested wake-ups and polls are bounded by the
// nesting records.
//
// Lock order: epmutex, a set's mutex (outer before inner), a watched file's state lock or
// wait-queue lock, a set's spin lock (interrupts off). The wake-up callback runs under
// the watched queue's lock and takes only the set's spin lock.
#include <krevo/eventpoll.h>

#include <krevo/anon_inodes.h>
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/hrtimer.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/list.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mutex.h>
#include <krevo/poll.h>
#include <krevo/printk.h>
#include <krevo/rbtree.h>
#include <krevo/rculist.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/sysctl.h>
#include <krevo/timekeeping.h>
#include <krevo/wait.h>
#include "asm/uaccess.h"

namespace krevo {

namespace {

constexpr unsigned EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE;
constexpr unsigned EPOLLINOUT_BITS = EPOLLIN | EPOLLOUT;
constexpr unsigned EPOLLEXCLUSIVE_OK_BITS = EPOLLINOUT_BITS | EPOLLERR | EPOLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;
static_assert(EP_PRIVATE_BITS == 0xF0000000u && EPOLLEXCLUSIVE_OK_BITS == 0xB000001Du);
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP &&
              EPOLLRDNORM == POLLRDNORM && EPOLLPRI == POLLPRI && EPOLLRDHUP == 0x2000);
static_assert(EPOLL_CLOEXEC == static_cast<int>(O_CLOEXEC));

// How deep sets may nest below the one being added to, and in wake-up and poll walks.
constexpr int EP_MAX_NESTS = 4;
// The most records one epoll_wait may ask for.
constexpr int EP_MAX_EVENTS = 0x7FFFFFFF / static_cast<int>(sizeof(epoll_event));
static_assert(EP_MAX_EVENTS == 0x7FFFFFF);
// What one watch costs in memory (an item and one poll hook), for the default limit.
constexpr unsigned long EP_ITEM_COST = 116;

struct epitem;

// The "no transfer is running" value of the overflow chain, and of an item's chain link.
epitem* const EP_UNACTIVE_PTR = reinterpret_cast<epitem*>(~uintptr_t{0});

}  // namespace

struct eventpoll {
  spinlock_t lock;          // the ready list and the overflow chain
  mutex mtx;                // control operations and transfers
  wait_queue_head wq;       // tasks in epoll_wait
  wait_queue_head poll_wait;  // tasks polling this set's file
  list_head rdllist;
  rb_root rbr;
  epitem* ovflist;
  user_struct* user;
  filp* file;
  int visited;
  list_head visited_list_link;
};

namespace {

struct epoll_filefd {
  filp* file;
  int fd;
};

struct epitem {
  union {
    rb_node rbn;  // in the set's tree
    rcu_head rcu;  // once removed, for the deferred free
  };
  list_head rdllink;
  epitem* next;  // the overflow chain
  epoll_filefd ffd;
  int nwait;  // wait queues hooked; -1 after a failed hook
  list_head pwqlist;
  eventpoll* ep;
  list_head fllink;  // in the file's epoll_links
  epoll_event event;
};
static_assert(sizeof(rcu_head) <= sizeof(rb_node));

// One hook of an item on one of its file's wait queues.
struct eppoll_entry {
  list_head llink;
  epitem* base;
  wait_queue_entry wait;
  wait_queue_head* whead;  // null once the queue went away
};

// The poll table an insert hands to the watched file's poll operation.
struct ep_pqueue {
  poll_table pt;
  epitem* epi;
};

// A nesting record: the (cookie, context) pairs of the walks in progress.
struct nested_call_node {
  list_head llink;
  void* cookie;
  void* ctx;
};
struct nested_calls {
  list_head tasks_call_list{&tasks_call_list, &tasks_call_list};
  spinlock_t lock;
};

DEFINE_MUTEX(epmutex);
list_head tfile_check_list{&tfile_check_list, &tfile_check_list};
list_head visited_list{&visited_list, &visited_list};
nested_calls poll_loop_ncalls, poll_safewake_ncalls, poll_readywalk_ncalls;

constexpr int PATH_ARR_SIZE = 5;
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};
int path_count[PATH_ARR_SIZE];

kmem_cache* epi_cache;
kmem_cache* pwq_cache;

unsigned long long_zero = 0, long_max = 0x7FFFFFFFul;

void* key_of(unsigned k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }

bool ep_is_linked(const list_head* p) { return !list_empty(p); }

bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }

bool ep_events_available(const eventpoll* ep) {
  return !list_empty(&ep->rdllist) || (ep->ovflist != EP_UNACTIVE_PTR && ep->ovflist);
}

int ep_cmp_ffd(const epoll_filefd* a, const epoll_filefd* b) {
  if (a->file != b->file) return a->file > b->file ? 1 : -1;
  return a->fd - b->fd;
}

// Runs nproc(priv, cookie, depth) unless the same cookie is already being walked in this
// context or the context is already EP_MAX_NESTS deep: then -1.
int ep_call_nested(nested_calls* ncalls, int (*nproc)(void*, void*, int), void* priv, void* cookie, void* ctx) {
  nested_call_node tnode;
  int call_nests = 0;
  {
    SpinLockIrqSave g(ncalls->lock);
    nested_call_node* tncur;
    list_for_each_entry(tncur, &ncalls->tasks_call_list, llink) {
      if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > EP_MAX_NESTS)) return -1;
    }
    tnode.ctx = ctx;
    tnode.cookie = cookie;
    list_add(&tnode.llink, &ncalls->tasks_call_list);
  }
  int error = nproc(priv, cookie, call_nests);
  SpinLockIrqSave g(ncalls->lock);
  list_del(&tnode.llink);
  return error;
}

int ep_poll_wakeup_proc(void*, void* cookie, int) {
  __wake_up(static_cast<wait_queue_head*>(cookie), TASK_NORMAL, 1, key_of(POLLIN));
  return 0;
}

// Wakes the pollers of a set's file, bounded against wake-up recursion through nested
// sets on this processor.
void ep_poll_safewake(wait_queue_head* wq) {
  preempt_disable();
  void* cpu = reinterpret_cast<void*>(static_cast<uintptr_t>(smp_processor_id()));
  ep_call_nested(&poll_safewake_ncalls, ep_poll_wakeup_proc, nullptr, wq, cpu);
  preempt_enable();
}

// Takes a hook off its queue, unless the queue already went away (POLLFREE).
void ep_remove_wait_queue(eppoll_entry* pwq) {
  rcu_read_lock();
  wait_queue_head* whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
  if (whead) remove_wait_queue(whead, &pwq->wait);
  rcu_read_unlock();
}

void ep_unregister_pollwait(eventpoll*, epitem* epi) {
  while (!list_empty(&epi->pwqlist)) {
    eppoll_entry* pwq = list_first_entry(&epi->pwqlist, eppoll_entry, llink);
    list_del(&pwq->llink);
    ep_remove_wait_queue(pwq);
    kmem_cache_free(pwq_cache, pwq);
  }
}

// The item's file's readiness among the item's events (pt null or hook-less: no hooks).
unsigned ep_item_poll(epitem* epi, poll_table* pt) {
  pt->key = epi->event.events;
  return epi->ffd.file->fops->poll(epi->ffd.file, pt) & epi->event.events;
}

// Moves the ready list aside, applies sproc to it with the mutex held and the spin lock
// free (wake-ups meanwhile go to the overflow chain), and merges back what remains.
int ep_scan_ready_list(eventpoll* ep, int (*sproc)(eventpoll*, list_head*, void*), void* priv, bool ep_locked) {
  list_head txlist{&txlist, &txlist};
  if (!ep_locked) mutex_lock(&ep->mtx);
  {
    SpinLockIrqSave g(ep->lock);
    list_splice_init(&ep->rdllist, &txlist);
    ep->ovflist = nullptr;
  }
  int error = sproc(ep, &txlist, priv);
  bool pwake = false;
  {
    SpinLockIrqSave g(ep->lock);
    for (epitem *nepi = ep->ovflist, *epi; (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
      if (!ep_is_linked(&epi->rdllink)) list_add_tail(&epi->rdllink, &ep->rdllist);
    }
    ep->ovflist = EP_UNACTIVE_PTR;
    list_splice(&txlist, &ep->rdllist);
    if (!list_empty(&ep->rdllist)) {
      if (waitqueue_active(&ep->wq)) wake_up_locked(&ep->wq);
      if (waitqueue_active(&ep->poll_wait)) pwake = true;
    }
  }
  if (!ep_locked) mutex_unlock(&ep->mtx);
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return error;
}

void epi_rcu_free(rcu_head* head) { kmem_cache_free(epi_cache, container_of(head, epitem, rcu)); }

// Removes an item (the set's mutex held).
int ep_remove(eventpoll* ep, epitem* epi) {
  filp* file = epi->ffd.file;
  ep_unregister_pollwait(ep, epi);
  {
    SpinLockGuard g(file->state_lock);
    list_del_rcu(&epi->fllink);
  }
  rb_erase(&epi->rbn, &ep->rbr);
  {
    SpinLockIrqSave g(ep->lock);
    if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
  }
  // Wake-up paths may still read the item.
  call_rcu(&epi->rcu, epi_rcu_free);
  atomic_dec(&ep->user->epoll_watches);
  return 0;
}

void ep_free(eventpoll* ep) {
  if (waitqueue_active(&ep->poll_wait)) ep_poll_safewake(&ep->poll_wait);
  // epmutex keeps eventpoll_release_file from racing with the removals below.
  mutex_lock(&epmutex);
  for (rb_node* rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    ep_unregister_pollwait(ep, rb_entry(rbp, epitem, rbn));
    cond_resched();
  }
  mutex_lock(&ep->mtx);
  while (rb_node* rbp = rb_first(&ep->rbr)) {
    ep_remove(ep, rb_entry(rbp, epitem, rbn));
    cond_resched();
  }
  mutex_unlock(&ep->mtx);
  mutex_unlock(&epmutex);
  free_uid(ep->user);
  kfree(ep);
}

int ep_eventpoll_release(inode*, filp* file) {
  if (auto* ep = static_cast<eventpoll*>(file->private_data)) ep_free(ep);
  return 0;
}

int ep_read_events_proc(eventpoll*, list_head* head, void*) {
  poll_table pt;
  init_poll_funcptr(&pt, nullptr);
  epitem *epi, *tmp;
  list_for_each_entry_safe(epi, tmp, head, rdllink) {
    if (ep_item_poll(epi, &pt)) return POLLIN | POLLRDNORM;
    // Not ready after all: drop it from the ready list.
    list_del_init(&epi->rdllink);
  }
  return 0;
}

void ep_ptable_queue_proc(filp* file, wait_queue_head* whead, poll_table* pt);

struct readywalk {
  eventpoll* ep;
  bool locked;
};

int ep_poll_readyevents_proc(void* priv, void*, int) {
  auto* rw = static_cast<readywalk*>(priv);
  return ep_scan_ready_list(rw->ep, ep_read_events_proc, nullptr, rw->locked);
}

unsigned ep_eventpoll_poll(filp* file, poll_table* wait) {
  auto* ep = static_cast<eventpoll*>(file->private_data);
  poll_wait(file, &ep->poll_wait, wait);
  // An insert into an outer set already holds this set's mutex.
  readywalk rw{ep, wait && wait->queue_proc == ep_ptable_queue_proc};
  int pollflags = ep_call_nested(&poll_readywalk_ncalls, ep_poll_readyevents_proc, &rw, ep, current);
  return pollflags != -1 ? static_cast<unsigned>(pollflags) : 0;
}

void ep_show_fdinfo(seq_file* m, filp* f) {
  auto* ep = static_cast<eventpoll*>(f->private_data);
  MutexGuard g(ep->mtx);
  for (rb_node* rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    epitem* epi = rb_entry(rbp, epitem, rbn);
    seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd, epi->event.events,
               static_cast<unsigned long long>(epi->event.data));
    if (seq_has_overflowed(m)) break;
  }
}

const file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

int ep_alloc(eventpoll** pep) {
  user_struct* user = get_uid(current_user());
  auto* ep = static_cast<eventpoll*>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
  if (unlikely(!ep)) {
    free_uid(user);
    return -ENOMEM;
  }
  spin_lock_init(&ep->lock);
  mutex_init(&ep->mtx);
  init_waitqueue_head(&ep->wq);
  init_waitqueue_head(&ep->poll_wait);
  INIT_LIST_HEAD(&ep->rdllist);
  ep->rbr = rb_root{};
  ep->ovflist = EP_UNACTIVE_PTR;
  ep->user = user;
  INIT_LIST_HEAD(&ep->visited_list_link);
  *pep = ep;
  return 0;
}

epitem* ep_find(eventpoll* ep, filp* file, int fd) {
  epoll_filefd ffd{file, fd};
  for (rb_node* rbp = ep->rbr.node; rbp;) {
    epitem* epi = rb_entry(rbp, epitem, rbn);
    int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
    if (kcmp > 0)
      rbp = rbp->right;
    else if (kcmp < 0)
      rbp = rbp->left;
    else
      return epi;
  }
  return nullptr;
}

// The wake function of every hook: the watched file's wake-up, under that queue's lock.
int ep_poll_callback(wait_queue_entry* wait, unsigned, int, void* key) {
  auto* pwq = container_of(wait, eppoll_entry, wait);
  epitem* epi = pwq->base;
  eventpoll* ep = epi->ep;
  auto pollflags = static_cast<unsigned>(reinterpret_cast<uintptr_t>(key));
  int ewake = 0;
  bool pwake = false;

  if (pollflags & POLLFREE) {
    // The queue is going away; its owner waits a grace period before freeing it, and
    // the unhook path reads whead under rcu_read_lock.
    list_del_init(&wait->entry);
    __atomic_store_n(&pwq->whead, nullptr, __ATOMIC_RELEASE);
  }
  {
    SpinLockIrqSave g(ep->lock);
    // A one-shot item that fired is disabled until it is modified.
    if (!(epi->event.events & ~EP_PRIVATE_BITS)) goto out;
    if (pollflags && !(pollflags & epi->event.events)) goto out;
    if (ep->ovflist != EP_UNACTIVE_PTR) {
      // A transfer runs: chain the item; the transfer's end puts it on the ready list.
      if (epi->next == EP_UNACTIVE_PTR) {
        epi->next = ep->ovflist;
        ep->ovflist = epi;
      }
      goto out;
    }
    if (!ep_is_linked(&epi->rdllink)) list_add_tail(&epi->rdllink, &ep->rdllist);
    if (waitqueue_active(&ep->wq)) {
      if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
        switch (pollflags & EPOLLINOUT_BITS) {
          case POLLIN:
            ewake = (epi->event.events & POLLIN) != 0;
            break;
          case POLLOUT:
            ewake = (epi->event.events & POLLOUT) != 0;
            break;
          case 0:
            ewake = 1;
            break;
          default:
            break;
        }
      }
      wake_up_locked(&ep->wq);
    }
    if (waitqueue_active(&ep->poll_wait)) pwake = true;
  out:;
  }
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return (epi->event.events & EPOLLEXCLUSIVE) ? ewake : 1;
}

void ep_ptable_queue_proc(filp*, wait_queue_head* whead, poll_table* pt) {
  epitem* epi = container_of(pt, ep_pqueue, pt)->epi;
  if (epi->nwait < 0) return;
  auto* pwq = static_cast<eppoll_entry*>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
  if (!pwq) {
    epi->nwait = -1;
    return;
  }
  pwq->wait.flags = 0;
  pwq->wait.private_ = nullptr;
  pwq->wait.func = ep_poll_callback;
  INIT_LIST_HEAD(&pwq->wait.entry);
  pwq->whead = whead;
  pwq->base = epi;
  if (epi->event.events & EPOLLEXCLUSIVE)
    add_wait_queue_exclusive(whead, &pwq->wait);
  else
    add_wait_queue(whead, &pwq->wait);
  list_add_tail(&pwq->llink, &epi->pwqlist);
  epi->nwait++;
}

void ep_rbtree_insert(eventpoll* ep, epitem* epi) {
  rb_node **p = &ep->rbr.node, *parent = nullptr;
  while (*p) {
    parent = *p;
    epitem* epic = rb_entry(parent, epitem, rbn);
    p = ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0 ? &parent->right : &parent->left;
  }
  rb_link_node(&epi->rbn, parent, p);
  rb_insert_color(&epi->rbn, &ep->rbr);
}

void path_count_init() {
  for (int& c : path_count) c = 0;
}

// One more wake-up path of nesting depth nests; -1 past its limit.
int path_count_inc(int nests) {
  if (nests == 0) return 0;  // the file's direct watchers: any number
  if (++path_count[nests] > path_limits[nests]) return -1;
  return 0;
}

int reverse_path_check_proc(void* priv, void*, int call_nests) {
  auto* file = static_cast<filp*>(priv);
  int error = 0;
  rcu_read_lock();
  epitem* epi;
  list_for_each_entry_rcu(epi, &file->epoll_links, fllink) {
    filp* child_file = epi->ep->file;
    if (is_file_epoll(child_file)) {
      if (list_empty(&child_file->epoll_links)) {
        if (path_count_inc(call_nests)) error = -1;
      } else {
        error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, child_file, child_file, current);
      }
      if (error) break;
    } else {
      printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
    }
  }
  rcu_read_unlock();
  return error;
}

// Counts the wake-up paths from every file on tfile_check_list up to unwatched sets;
// -1 when a depth has too many.
int reverse_path_check() {
  filp* current_file;
  list_for_each_entry(current_file, &tfile_check_list, epoll_loop_link) {
    path_count_init();
    if (ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, current_file, current_file, current)) return -1;
  }
  return 0;
}

void clear_tfile_check_list() {
  while (!list_empty(&tfile_check_list)) {
    filp* file = list_first_entry(&tfile_check_list, filp, epoll_loop_link);
    list_del_init(&file->epoll_loop_link);
  }
}

// Visits the set of file and the sets below it; -1 when the set that cookie names is
// reached again or the nest is too deep. Plain files met go on tfile_check_list.
int ep_loop_check_proc(void* priv, void*, int) {
  auto* file = static_cast<filp*>(priv);
  auto* ep = static_cast<eventpoll*>(file->private_data);
  int error = 0;
  MutexGuard g(ep->mtx);
  ep->visited = 1;
  list_add(&ep->visited_list_link, &visited_list);
  for (rb_node* rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    epitem* epi = rb_entry(rbp, epitem, rbn);
    filp* child = epi->ffd.file;
    if (is_file_epoll(child)) {
      auto* ep_tovisit = static_cast<eventpoll*>(child->private_data);
      if (ep_tovisit->visited) continue;
      error = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, child, ep_tovisit, current);
      if (error) break;
    } else if (list_empty(&child->epoll_loop_link)) {
      list_add(&child->epoll_loop_link, &tfile_check_list);
    }
  }
  return error;
}

int ep_loop_check(eventpoll* ep, filp* file) {
  int ret = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, file, ep, current);
  while (!list_empty(&visited_list)) {
    eventpoll* ep_cur = list_first_entry(&visited_list, eventpoll, visited_list_link);
    ep_cur->visited = 0;
    list_del_init(&ep_cur->visited_list_link);
  }
  return ret;
}

int ep_insert(eventpoll* ep, const epoll_event* event, filp* tfile, int fd, bool full_check) {
  if (static_cast<unsigned long>(atomic_read(&ep->user->epoll_watches)) >= max_user_watches) return -ENOSPC;
  auto* epi = static_cast<epitem*>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
  if (!epi) return -ENOMEM;
  INIT_LIST_HEAD(&epi->rdllink);
  INIT_LIST_HEAD(&epi->fllink);
  INIT_LIST_HEAD(&epi->pwqlist);
  epi->ep = ep;
  epi->ffd = {tfile, fd};
  epi->event = *event;
  epi->nwait = 0;
  epi->next = EP_UNACTIVE_PTR;

  ep_pqueue epq;
  epq.epi = epi;
  init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
  // Hooks the item on the file's queues and reads its readiness; a wake-up may already
  // put it on the ready list.
  unsigned revents = ep_item_poll(epi, &epq.pt);
  int error = -ENOMEM;
  if (epi->nwait < 0) goto error_unregister;
  {
    SpinLockGuard g(tfile->state_lock);
    list_add_tail_rcu(&epi->fllink, &tfile->epoll_links);
  }
  ep_rbtree_insert(ep, epi);
  error = -EINVAL;
  if (full_check && reverse_path_check()) goto error_remove_epi;
  {
    bool pwake = false;
    {
      SpinLockIrqSave g(ep->lock);
      if ((revents & event->events) && !ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        if (waitqueue_active(&ep->wq)) wake_up_locked(&ep->wq);
        if (waitqueue_active(&ep->poll_wait)) pwake = true;
      }
    }
    atomic_inc(&ep->user->epoll_watches);
    if (pwake) ep_poll_safewake(&ep->poll_wait);
  }
  return 0;

error_remove_epi:
  {
    SpinLockGuard g(tfile->state_lock);
    list_del_rcu(&epi->fllink);
  }
  rb_erase(&epi->rbn, &ep->rbr);
error_unregister:
  ep_unregister_pollwait(ep, epi);
  {
    SpinLockIrqSave g(ep->lock);
    if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
  }
  // The file's list and the tree may have published the item: free after a grace period.
  call_rcu(&epi->rcu, epi_rcu_free);
  return error;
}

int ep_modify(eventpoll* ep, epitem* epi, const epoll_event* event) {
  poll_table pt;
  init_poll_funcptr(&pt, nullptr);
  __atomic_store_n(&epi->event.events, event->events, __ATOMIC_RELAXED);
  epi->event.data = event->data;
  // The new events are visible to the callback before the file is polled again, so a
  // wake-up between the two is not lost.
  smp_mb();
  unsigned revents = ep_item_poll(epi, &pt);
  if (revents & event->events) {
    bool pwake = false;
    {
      SpinLockIrqSave g(ep->lock);
      if (!ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        if (waitqueue_active(&ep->wq)) wake_up_locked(&ep->wq);
        if (waitqueue_active(&ep->poll_wait)) pwake = true;
      }
    }
    if (pwake) ep_poll_safewake(&ep->poll_wait);
  }
  return 0;
}

struct ep_send_events_data {
  int maxevents;
  epoll_event __user* events;
};

int ep_send_events_proc(eventpoll* ep, list_head* head, void* priv) {
  auto* esed = static_cast<ep_send_events_data*>(priv);
  poll_table pt;
  init_poll_funcptr(&pt, nullptr);
  int eventcnt = 0;
  epoll_event __user* uevent = esed->events;
  while (!list_empty(head) && eventcnt < esed->maxevents) {
    epitem* epi = list_first_entry(head, epitem, rdllink);
    list_del_init(&epi->rdllink);
    unsigned revents = ep_item_poll(epi, &pt);
    if (!revents) continue;
    u64 data = epi->event.data;
    if (__put_user(revents, &uevent->events) || __put_user(data, &uevent->data)) {
      list_add(&epi->rdllink, head);
      return eventcnt ? eventcnt : -EFAULT;
    }
    eventcnt++;
    uevent++;
    if (epi->event.events & EPOLLONESHOT)
      epi->event.events &= EP_PRIVATE_BITS;
    else if (!(epi->event.events & EPOLLET))
      // Level-triggered: polled again by the next wait. The callbacks chain on the
      // overflow list meanwhile, so the ready list is the transfer's own here.
      list_add_tail(&epi->rdllink, &ep->rdllist);
  }
  return eventcnt;
}

int ep_send_events(eventpoll* ep, epoll_event __user* events, int maxevents) {
  ep_send_events_data esed{maxevents, events};
  return ep_scan_ready_list(ep, ep_send_events_proc, &esed, false);
}

timespec64 ep_set_mstimeout(long ms) {
  timespec64 now, ts{ms / 1000, (ms % 1000) * 1000000l};
  ktime_get_ts64(&now);
  return timespec64_add_safe(now, ts);
}

// Waits for events and transfers them: the number of records, 0 when the time ran out,
// or -EINTR.
int ep_poll(eventpoll* ep, epoll_event __user* events, int maxevents, long timeout) {
  int res = 0;
  bool timed_out = false;
  u64 slack = 0;
  ktime_t expires, *to = nullptr;
  if (timeout > 0) {
    timespec64 end_time = ep_set_mstimeout(timeout);
    slack = static_cast<u64>(select_estimate_accuracy(&end_time));
    expires = timespec64_to_ktime(end_time);
    to = &expires;
  } else if (timeout == 0) {
    timed_out = true;
  }
  for (;;) {
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    if (!timed_out && !ep_events_available(ep)) {
      // An exclusive waiter: one wake-up wakes one waiting task.
      wait_queue_entry wait;
      init_waitqueue_entry(&wait, current);
      wait.flags |= WQ_FLAG_EXCLUSIVE;
      __add_wait_queue_entry_tail(&ep->wq, &wait);
      for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (ep_events_available(ep) || timed_out) break;
        if (signal_pending(current)) {
          res = -EINTR;
          break;
        }
        spin_unlock_irqrestore(&ep->lock, flags);
        if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS)) timed_out = true;
        spin_lock_irqsave(&ep->lock, flags);
      }
      __remove_wait_queue(&ep->wq, &wait);
      __set_current_state(TASK_RUNNING);
    }
    bool eavail = ep_events_available(ep);
    spin_unlock_irqrestore(&ep->lock, flags);
    if (res || !eavail) return res;
    res = ep_send_events(ep, events, maxevents);
    // Everything ready had gone by the time it was polled: wait again while time is left.
    if (res || timed_out) return res;
  }
}

void ep_take_care_of_epollwakeup(epoll_event* epev) {
  if ((epev->events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND)) epev->events &= ~EPOLLWAKEUP;
}

}  // namespace

unsigned long max_user_watches;

ctl_table epoll_table[] = {
    {"max_user_watches", &max_user_watches, sizeof(max_user_watches), 0644, nullptr, proc_doulongvec_minmax,
     nullptr, &long_zero, &long_max},
    {},
};

bool is_file_epoll(const filp* f) { return f->fops == &eventpoll_fops; }

void eventpoll_release_file(filp* file) {
  MutexGuard g(epmutex);
  epitem *epi, *next;
  list_for_each_entry_safe(epi, next, &file->epoll_links, fllink) {
    eventpoll* ep = epi->ep;
    MutexGuard m(ep->mtx);
    ep_remove(ep, epi);
  }
}

// The last close of a watched file.
void eventpoll_release(filp* f) { eventpoll_release_file(f); }

int eventpoll_init() {
  sysinfo si;
  si_meminfo(&si);
  // 4 % of low memory for watches.
  max_user_watches = (((si.totalram - si.totalhigh) / 25) << PAGE_SHIFT) / EP_ITEM_COST;
  nested_calls* const records[] = {&poll_loop_ncalls, &poll_safewake_ncalls, &poll_readywalk_ncalls};
  for (nested_calls* n : records) {
    INIT_LIST_HEAD(&n->tasks_call_list);
    spin_lock_init(&n->lock);
  }
  if (!epi_cache)
    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epitem), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  if (!pwq_cache) pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eppoll_entry), 0, SLAB_PANIC, nullptr);
  static ctl_table_header* header;
  if (!header) header = register_sysctl("fs/epoll", epoll_table);
  return header ? 0 : -ENOMEM;
}
fs_initcall(eventpoll_init);

long sys_epoll_create1(int flags) {
  if (flags & ~EPOLL_CLOEXEC) return -EINVAL;
  eventpoll* ep;
  if (int error = ep_alloc(&ep)) return error;
  unsigned oflags = O_RDWR | (static_cast<unsigned>(flags) & O_CLOEXEC);
  int fd = get_unused_fd_flags(oflags);
  if (fd < 0) {
    ep_free(ep);
    return fd;
  }
  filp* file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, static_cast<int>(oflags));
  if (IS_ERR(file)) {
    put_unused_fd(static_cast<unsigned>(fd));
    ep_free(ep);
    return PTR_ERR(file);
  }
  ep->file = file;
  fd_install(static_cast<unsigned>(fd), file);
  return fd;
}

long sys_epoll_create(int size) {
  if (size <= 0) return -EINVAL;
  return sys_epoll_create1(0);
}

long sys_epoll_ctl(int epfd, int op, int fd, epoll_event __user* event) {
  epoll_event epds{};
  if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(epds))) return -EFAULT;
  fd_guard f(__fdget(static_cast<unsigned>(epfd)));
  if (!f) return -EBADF;
  fd_guard tf(__fdget(static_cast<unsigned>(fd)));
  if (!tf) return -EBADF;
  // The target must support poll.
  if (!tf->fops->poll) return -EPERM;
  if (ep_op_has_event(op)) ep_take_care_of_epollwakeup(&epds);
  // A set cannot watch itself, and the first descriptor must be a set.
  if (f.file() == tf.file() || !is_file_epoll(f.file())) return -EINVAL;
  if (ep_op_has_event(op) && (epds.events & EPOLLEXCLUSIVE)) {
    if (op == EPOLL_CTL_MOD) return -EINVAL;
    if (op == EPOLL_CTL_ADD && (is_file_epoll(tf.file()) || (epds.events & ~EPOLLEXCLUSIVE_OK_BITS)))
      return -EINVAL;
  }
  auto* ep = static_cast<eventpoll*>(f->private_data);
  eventpoll* tep = nullptr;
  bool full_check = false;
  mutex_lock(&ep->mtx);
  if (op == EPOLL_CTL_ADD) {
    // A set that is watched itself, or a set as the target: the topology changes, so
    // check it as a whole under epmutex.
    if (!list_empty(&f->epoll_links) || is_file_epoll(tf.file())) {
      full_check = true;
      mutex_unlock(&ep->mtx);
      mutex_lock(&epmutex);
      if (is_file_epoll(tf.file())) {
        if (ep_loop_check(ep, tf.file()) != 0) {
          clear_tfile_check_list();
          mutex_unlock(&epmutex);
          return -ELOOP;
        }
      } else {
        list_add(&tf->epoll_loop_link, &tfile_check_list);
      }
      mutex_lock(&ep->mtx);
      if (is_file_epoll(tf.file())) {
        tep = static_cast<eventpoll*>(tf->private_data);
        mutex_lock(&tep->mtx);
      }
    }
  }
  epitem* epi = ep_find(ep, tf.file(), fd);
  int error = -EINVAL;
  switch (op) {
    case EPOLL_CTL_ADD:
      if (!epi) {
        epds.events |= POLLERR | POLLHUP;
        error = ep_insert(ep, &epds, tf.file(), fd, full_check);
      } else {
        error = -EEXIST;
      }
      if (full_check) clear_tfile_check_list();
      break;
    case EPOLL_CTL_DEL:
      error = epi ? ep_remove(ep, epi) : -ENOENT;
      break;
    case EPOLL_CTL_MOD:
      if (!epi) {
        error = -ENOENT;
      } else if (!(epi->event.events & EPOLLEXCLUSIVE)) {
        epds.events |= POLLERR | POLLHUP;
        error = ep_modify(ep, epi, &epds);
      }
      break;
    default:
      break;
  }
  if (tep) mutex_unlock(&tep->mtx);
  mutex_unlock(&ep->mtx);
  if (full_check) mutex_unlock(&epmutex);
  return error;
}

long sys_epoll_wait(int epfd, epoll_event __user* events, int maxevents, int timeout) {
  if (maxevents <= 0 || maxevents > EP_MAX_EVENTS) return -EINVAL;
  if (!access_ok(events, static_cast<size_t>(maxevents) * sizeof(epoll_event))) return -EFAULT;
  fd_guard f(__fdget(static_cast<unsigned>(epfd)));
  if (!f) return -EBADF;
  if (!is_file_epoll(f.file())) return -EINVAL;
  return ep_poll(static_cast<eventpoll*>(f->private_data), events, maxevents, timeout);
}

long sys_epoll_pwait(int epfd, epoll_event __user* events, int maxevents, int timeout,
                     const sigset_t __user* sigmask, size_t sigsetsize) {
  sigset_t saved;
  if (int error = set_call_sigmask(sigmask, sigsetsize, &saved)) return error;
  long error = sys_epoll_wait(epfd, events, maxevents, timeout);
  // Interrupted: the handler runs under the call's mask, the old one comes back after.
  restore_call_sigmask(sigmask, &saved, error == -EINTR);
  return error;
}

}  // namespace krevo
