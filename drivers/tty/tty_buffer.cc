// Flip buffers: the queue of received-character chunks of a port. One producer (the
// driver) appends at the tail without locks; the receive work, on the unbound workqueue,
// hands committed bytes to the line discipline. The two meet only through the release
// stores of a chunk's `commit` and `next` and the matching acquire loads.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/tty_flip.h>
#include <krevo/workqueue.h>

#include "tty_internal.h"

namespace krevo {

namespace {

constexpr int MIN_TTYB_SIZE = 256;

// The published fields, read and written with the ordering the queue relies on.
inline int load_commit(tty_buffer* b) { return __atomic_load_n(&b->commit, __ATOMIC_ACQUIRE); }
inline void publish_commit(tty_buffer* b, int v) { __atomic_store_n(&b->commit, v, __ATOMIC_RELEASE); }
inline tty_buffer* load_next(tty_buffer* b) { return __atomic_load_n(&b->next, __ATOMIC_ACQUIRE); }
inline void publish_next(tty_buffer* b, tty_buffer* n) { __atomic_store_n(&b->next, n, __ATOMIC_RELEASE); }

void tty_buffer_reset(tty_buffer* p, int size) {
  p->used = 0;
  p->size = size;
  p->next = nullptr;
  p->commit = 0;
  p->read = 0;
  p->flags = 0;
}

tty_buffer* tty_buffer_alloc(tty_port* port, size_t size) {
  tty_bufhead* buf = &port->buf;
  size = (size + TTYB_ALIGN_MASK) & ~static_cast<size_t>(TTYB_ALIGN_MASK);
  tty_buffer* p = nullptr;
  if (size <= MIN_TTYB_SIZE) {
    if (llist_node* free = llist_del_first(&buf->free)) p = container_of(free, tty_buffer, free);
  }
  if (!p) {
    if (buf->mem_used.load() > buf->mem_limit) return nullptr;
    p = static_cast<tty_buffer*>(kmalloc(sizeof(tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN));
    if (!p) return nullptr;
  }
  tty_buffer_reset(p, static_cast<int>(size));
  buf->mem_used.fetch_add(static_cast<int>(size));
  return p;
}

void tty_buffer_free(tty_port* port, tty_buffer* b) {
  tty_bufhead* buf = &port->buf;
  WARN_ON(buf->mem_used.fetch_sub(b->size) - b->size < 0);
  if (b->size > MIN_TTYB_SIZE)
    kfree(b);
  else if (b->size > 0)
    llist_add(&b->free, &buf->free);
}

int room_left(tty_buffer* b) { return (b->flags & TTYB_NORMAL ? 2 * b->size : b->size) - b->used; }

int __tty_buffer_request_room(tty_port* port, size_t size, int flags) {
  tty_bufhead* buf = &port->buf;
  tty_buffer* b = buf->tail;
  int left = room_left(b);
  bool change = (b->flags & TTYB_NORMAL) && !(flags & TTYB_NORMAL);
  if (change || left < static_cast<int>(size)) {
    tty_buffer* n = tty_buffer_alloc(port, size);
    if (!n) return change ? 0 : left;
    n->flags = flags;
    buf->tail = n;
    publish_commit(b, b->used);
    publish_next(b, n);
  }
  return static_cast<int>(size);
}

void flush_to_ldisc(work_struct* work) {
  tty_port* port = container_of(work, tty_port, buf.work);
  tty_bufhead* buf = &port->buf;
  tty_struct* tty = __atomic_load_n(&port->itty, __ATOMIC_ACQUIRE);
  if (!tty) return;
  LdiscRef disc(tty_ldisc_ref(tty));
  if (!disc) return;
  MutexGuard g(buf->lock);
  while (!buf->priority.load()) {
    tty_buffer* head = buf->head;
    tty_buffer* next = load_next(head);
    int count = load_commit(head) - head->read;
    if (!count) {
      if (!next) break;
      buf->head = next;
      tty_buffer_free(port, head);
      continue;
    }
    const unsigned char* p = head->char_buf_ptr(head->read);
    const char* f = head->flags & TTYB_NORMAL ? nullptr : head->flag_buf_ptr(head->read);
    count = tty_ldisc_receive_buf(disc.get(), p, f, count);
    if (!count) break;
    head->read += count;
  }
}

template <typename FlagSource>
int insert_flip(tty_port* port, const unsigned char* chars, size_t size, int chunk_flags, FlagSource flags) {
  int copied = 0;
  do {
    size_t goal = size - copied < static_cast<size_t>(TTY_BUFFER_PAGE) ? size - copied : TTY_BUFFER_PAGE;
    int space = __tty_buffer_request_room(port, goal, chunk_flags);
    if (space <= 0) break;
    tty_buffer* tb = port->buf.tail;
    memcpy(tb->char_buf_ptr(tb->used), chars, space);
    if (!(tb->flags & TTYB_NORMAL)) flags(tb->flag_buf_ptr(tb->used), copied, space);
    tb->used += space;
    copied += space;
    chars += space;
  } while (static_cast<size_t>(copied) < size);
  return copied;
}

}  // namespace

int tty_buffer_request_room(tty_port* port, size_t size) { return __tty_buffer_request_room(port, size, 0); }

int tty_insert_flip_string_fixed_flag(tty_port* port, const unsigned char* chars, char flag, size_t size) {
  int chunk_flags = flag == TTY_NORMAL ? TTYB_NORMAL : 0;
  return insert_flip(port, chars, size, chunk_flags, [flag](char* fp, int, int n) { memset(fp, flag, n); });
}

int tty_insert_flip_string_flags(tty_port* port, const unsigned char* chars, const char* flags, size_t size) {
  return insert_flip(port, chars, size, 0, [flags](char* fp, int done, int n) { memcpy(fp, flags + done, n); });
}

int tty_prepare_flip_string(tty_port* port, unsigned char** chars, size_t size) {
  int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
  if (space > 0) {
    tty_buffer* tb = port->buf.tail;
    *chars = tb->char_buf_ptr(tb->used);
    if (!(tb->flags & TTYB_NORMAL)) memset(tb->flag_buf_ptr(tb->used), TTY_NORMAL, space);
    tb->used += space;
  }
  return space;
}

void tty_flip_buffer_push(tty_port* port) {
  tty_bufhead* buf = &port->buf;
  publish_commit(buf->tail, buf->tail->used);
  queue_work(system_unbound_wq, &buf->work);
}

void tty_schedule_flip(tty_port* port) { tty_flip_buffer_push(port); }

int tty_buffer_space_avail(tty_port* port) {
  int space = port->buf.mem_limit - port->buf.mem_used.load();
  return space > 0 ? space : 0;
}

int tty_buffer_set_limit(tty_port* port, int limit) {
  if (limit < MIN_TTYB_SIZE) return -EINVAL;
  port->buf.mem_limit = limit;
  return 0;
}

void tty_buffer_init(tty_port* port) {
  tty_bufhead* buf = &port->buf;
  mutex_init(&buf->lock);
  tty_buffer_reset(&buf->sentinel, 0);
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  buf->free.first = nullptr;
  buf->mem_used.store(0);
  buf->priority.store(0);
  INIT_WORK(&buf->work, flush_to_ldisc);
  buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

void tty_buffer_free_all(tty_port* port) {
  tty_bufhead* buf = &port->buf;
  while (tty_buffer* p = buf->head) {
    buf->head = p->next;
    if (p->size > 0) kfree(p);
  }
  while (llist_node* n = llist_del_first(&buf->free)) kfree(container_of(n, tty_buffer, free));
  tty_buffer_reset(&buf->sentinel, 0);
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  buf->mem_used.store(0);
}

void tty_buffer_flush(tty_struct* tty, tty_ldisc* ld) {
  tty_port* port = tty->port;
  tty_bufhead* buf = &port->buf;
  buf->priority.fetch_add(1);
  {
    MutexGuard g(buf->lock);
    tty_buffer* next;
    while ((next = load_next(buf->head)) != nullptr) {
      tty_buffer_free(port, buf->head);
      buf->head = next;
    }
    buf->head->read = load_commit(buf->head);
    if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    buf->priority.fetch_sub(1);
  }
}

void tty_buffer_lock_exclusive(tty_port* port) {
  port->buf.priority.fetch_add(1);
  mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(tty_port* port) {
  tty_bufhead* buf = &port->buf;
  bool restart = buf->head->commit != buf->head->read;
  buf->priority.fetch_sub(1);
  mutex_unlock(&buf->lock);
  if (restart) queue_work(system_unbound_wq, &buf->work);
}

void tty_buffer_restart_work(tty_port* port) { queue_work(system_unbound_wq, &port->buf.work); }

bool tty_buffer_cancel_work(tty_port* port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(tty_port* port) { flush_work(&port->buf.work); }

int tty_ldisc_receive_buf(tty_ldisc* ld, const unsigned char* p, const char* f, int count) {
  if (ld->ops->receive_buf2) return ld->ops->receive_buf2(ld->tty, p, f, count);
  if (static_cast<unsigned>(count) > ld->tty->receive_room) count = static_cast<int>(ld->tty->receive_room);
  if (count && ld->ops->receive_buf) ld->ops->receive_buf(ld->tty, p, f, count);
  return count;
}

}  // namespace krevo
