// Sequence files: the record buffer, the read and seek logic that replays an owner's
// iterator, the formatting routines, and list iterators for owners.
#include <krevo/cpumask.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/hexdump.h>
#include <krevo/kernel.h>
#include <krevo/list.h>
#include <krevo/lock_guard.h>
#include <krevo/percpu.h>
#include <krevo/rcupdate.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/string_helpers.h>
#include <krevo/vmalloc.h>
#include "asm/page.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

inline void seq_set_overflow(seq_file* m) { m->count = m->size; }

// Buffers above a page try the page allocator lightly, then virtually contiguous memory.
char* seq_buf_alloc(size_t size) {
  void* buf = nullptr;
  gfp_t gfp = GFP_KERNEL_ACCOUNT;
  if (size > PAGE_SIZE) gfp |= __GFP_NORETRY | __GFP_NOWARN;
  buf = kmalloc(size, gfp);
  if (!buf && size > PAGE_SIZE) buf = vmalloc(size);
  return static_cast<char*>(buf);
}

// Replays the iterator from the start up to offset: 0, -EAGAIN after the buffer grew
// (replay again), or an error.
int traverse(seq_file* m, loff_t offset) {
  loff_t pos = 0, index = 0;
  int error = 0;
  m->version = 0;
  m->count = m->from = 0;
  if (!offset) {
    m->index = index;
    return 0;
  }
  if (!m->buf) {
    m->buf = seq_buf_alloc(m->size = PAGE_SIZE);
    if (!m->buf) return -ENOMEM;
  }
  void* p = m->op->start(m, &index);
  while (p) {
    error = static_cast<int>(PTR_ERR(p));
    if (IS_ERR(p)) break;
    error = m->op->show(m, p);
    if (error < 0) break;
    if (unlikely(error)) {
      error = 0;
      m->count = 0;
    }
    if (seq_has_overflowed(m)) {
      m->op->stop(m, p);
      kvfree(m->buf);
      m->count = 0;
      m->buf = seq_buf_alloc(m->size <<= 1);
      return !m->buf ? -ENOMEM : -EAGAIN;
    }
    if (pos + static_cast<loff_t>(m->count) > offset) {
      // The target lies inside this record: keep its tail buffered.
      m->from = static_cast<size_t>(offset - pos);
      m->count -= m->from;
      m->index = index;
      break;
    }
    pos += static_cast<loff_t>(m->count);
    m->count = 0;
    if (pos == offset) {
      index++;
      m->index = index;
      break;
    }
    p = m->op->next(m, p, &index);
  }
  m->op->stop(m, p);
  m->index = index;
  return error;
}

void* single_start(seq_file*, loff_t* pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void* single_next(seq_file*, void*, loff_t* pos) {
  ++*pos;
  return nullptr;
}

void single_stop(seq_file*, void*) {}

}  // namespace

// --- Opening and releasing ---------------------------------------------------------

int seq_open(filp* f, const seq_operations* op) {
  WARN_ON(f->private_data);
  auto* p = static_cast<seq_file*>(kzalloc(sizeof(seq_file), GFP_KERNEL));
  if (!p) return -ENOMEM;
  f->private_data = p;
  mutex_init(&p->lock);
  p->op = op;
  p->file = f;
  // Sequence files are read sequentially (or sought and replayed); never written at a
  // position.
  f->version = 0;
  f->mode &= ~FM_PWRITE;
  return 0;
}

void* __seq_open_private(filp* f, const seq_operations* op, int psize) {
  void* priv = kzalloc(static_cast<size_t>(psize), GFP_KERNEL_ACCOUNT);
  if (!priv) return nullptr;
  if (seq_open(f, op) < 0) {
    kfree(priv);
    return nullptr;
  }
  static_cast<seq_file*>(f->private_data)->priv = priv;
  return priv;
}

int seq_open_private(filp* f, const seq_operations* op, int psize) {
  return __seq_open_private(f, op, psize) ? 0 : -ENOMEM;
}

int single_open(filp* f, int (*show)(seq_file*, void*), void* data) {
  auto* op = static_cast<seq_operations*>(kmalloc(sizeof(seq_operations), GFP_KERNEL_ACCOUNT));
  if (!op) return -ENOMEM;
  op->start = single_start;
  op->next = single_next;
  op->stop = single_stop;
  op->show = show;
  int res = seq_open(f, op);
  if (res) {
    kfree(op);
    return res;
  }
  static_cast<seq_file*>(f->private_data)->priv = data;
  return 0;
}

int single_open_size(filp* f, int (*show)(seq_file*, void*), void* data, size_t size) {
  char* buf = seq_buf_alloc(size);
  if (!buf) return -ENOMEM;
  int ret = single_open(f, show, data);
  if (ret) {
    kvfree(buf);
    return ret;
  }
  auto* m = static_cast<seq_file*>(f->private_data);
  m->buf = buf;
  m->size = size;
  return 0;
}

int seq_release(inode*, filp* f) {
  auto* m = static_cast<seq_file*>(f->private_data);
  kvfree(m->buf);
  kfree(m);
  return 0;
}

int seq_release_private(inode* ino, filp* f) {
  auto* m = static_cast<seq_file*>(f->private_data);
  kfree(m->priv);
  m->priv = nullptr;
  return seq_release(ino, f);
}

int single_release(inode* ino, filp* f) {
  const seq_operations* op = static_cast<seq_file*>(f->private_data)->op;
  int res = seq_release(ino, f);
  kfree(const_cast<seq_operations*>(op));
  return res;
}

// --- Reading and seeking ------------------------------------------------------------

ssize_t seq_read(filp* f, char __user* buf, size_t size, loff_t* ppos) {
  auto* m = static_cast<seq_file*>(f->private_data);
  size_t copied = 0;
  long err = 0;
  loff_t pos;
  size_t n;
  void* p;
  MutexGuard g(m->lock);
  m->version = f->version;
  // A read from the start begins with the first record again.
  if (*ppos == 0) m->index = 0;
  // The position may have been changed behind the buffer's back (pread).
  if (unlikely(*ppos != m->read_pos)) {
    while ((err = traverse(m, *ppos)) == -EAGAIN) {
    }
    if (err) {
      m->read_pos = 0;
      m->version = 0;
      m->index = 0;
      m->count = 0;
      goto done;
    }
    m->read_pos = *ppos;
  }
  if (!m->buf) {
    m->buf = seq_buf_alloc(m->size = PAGE_SIZE);
    if (!m->buf) goto enomem;
  }
  // What the last read left in the buffer goes first.
  if (m->count) {
    n = min(m->count, size);
    if (copy_to_user(buf, m->buf + m->from, n)) goto efault;
    m->count -= n;
    m->from += n;
    size -= n;
    buf += n;
    copied += n;
    if (!m->count) {
      m->from = 0;
      m->index++;
    }
    if (!size) goto done;
  }
  // At least one record in the buffer, growing it until the record fits.
  pos = m->index;
  p = m->op->start(m, &pos);
  for (;;) {
    err = PTR_ERR(p);
    if (!p || IS_ERR(p)) break;
    err = m->op->show(m, p);
    if (err < 0) break;
    if (unlikely(err)) m->count = 0;
    if (unlikely(!m->count)) {
      p = m->op->next(m, p, &pos);
      m->index = pos;
      continue;
    }
    if (m->count < m->size) goto fill;
    m->op->stop(m, p);
    kvfree(m->buf);
    m->count = 0;
    m->buf = seq_buf_alloc(m->size <<= 1);
    if (!m->buf) goto enomem;
    m->version = 0;
    pos = m->index;
    p = m->op->start(m, &pos);
  }
  m->op->stop(m, p);
  m->count = 0;
  goto done;
fill:
  // More records while they fit the request; one that does not fit waits for the next
  // read whole.
  while (m->count < size) {
    size_t offs = m->count;
    loff_t next = pos;
    p = m->op->next(m, p, &next);
    if (!p || IS_ERR(p)) {
      err = PTR_ERR(p);
      break;
    }
    err = m->op->show(m, p);
    if (seq_has_overflowed(m) || err) {
      m->count = offs;
      if (likely(err <= 0)) break;
    }
    pos = next;
  }
  m->op->stop(m, p);
  n = min(m->count, size);
  if (copy_to_user(buf, m->buf, n)) goto efault;
  copied += n;
  m->count -= n;
  if (m->count)
    m->from = n;
  else
    pos++;
  m->index = pos;
done:
  f->version = m->version;
  if (!copied) return err;
  *ppos += static_cast<loff_t>(copied);
  m->read_pos += static_cast<loff_t>(copied);
  return static_cast<ssize_t>(copied);
enomem:
  err = -ENOMEM;
  goto done;
efault:
  err = -EFAULT;
  goto done;
}

loff_t seq_lseek(filp* f, loff_t offset, int whence) {
  auto* m = static_cast<seq_file*>(f->private_data);
  loff_t retval = -EINVAL;
  MutexGuard g(m->lock);
  m->version = f->version;
  if (whence == SEEK_CUR) offset += f->position;
  if ((whence == SEEK_CUR || whence == SEEK_SET) && offset >= 0) {
    retval = offset;
    if (offset != m->read_pos) {
      while ((retval = traverse(m, offset)) == -EAGAIN) {
      }
      if (retval) {
        f->position = 0;
        m->read_pos = 0;
        m->version = 0;
        m->index = 0;
        m->count = 0;
      } else {
        m->read_pos = offset;
        retval = f->position = offset;
      }
    } else {
      f->position = offset;
    }
  }
  f->version = m->version;
  return retval;
}

// --- Formatting ------------------------------------------------------------------------

void seq_vprintf(seq_file* m, const char* fmt, va_list args) {
  if (m->count < m->size) {
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    if (len >= 0 && m->count + static_cast<size_t>(len) < m->size) {
      m->count += static_cast<size_t>(len);
      return;
    }
  }
  seq_set_overflow(m);
}

void seq_printf(seq_file* m, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  seq_vprintf(m, fmt, ap);
  va_end(ap);
}

void seq_puts(seq_file* m, const char* s) {
  size_t len = strlen(s);
  if (m->count + len >= m->size) {
    seq_set_overflow(m);
    return;
  }
  memcpy(m->buf + m->count, s, len);
  m->count += len;
}

void seq_putc(seq_file* m, char c) {
  if (m->count >= m->size) return;
  m->buf[m->count++] = c;
}

int seq_write(seq_file* m, const void* data, size_t len) {
  if (m->count + len < m->size) {
    memcpy(m->buf + m->count, data, len);
    m->count += len;
    return 0;
  }
  seq_set_overflow(m);
  return -1;
}

namespace {

// The delimiter and the digits of num, with room checks of at least `room` bytes first.
void put_decimal(seq_file* m, const char* delimiter, bool negative, unsigned long long num, size_t room) {
  if (m->count + room >= m->size) goto overflow;
  {
    size_t len = strlen(delimiter);
    if (m->count + len >= m->size) goto overflow;
    memcpy(m->buf + m->count, delimiter, len);
    m->count += len;
  }
  if (m->count + room - 1 >= m->size) goto overflow;
  if (negative) m->buf[m->count++] = '-';
  if (num < 10) {
    m->buf[m->count++] = static_cast<char>('0' + num);
    return;
  }
  {
    int len = num_to_str(m->buf + m->count, static_cast<int>(m->size - m->count), num);
    if (!len) goto overflow;
    m->count += static_cast<size_t>(len);
  }
  return;
overflow:
  seq_set_overflow(m);
}

}  // namespace

void seq_put_decimal_ull(seq_file* m, const char* delimiter, unsigned long long num) {
  put_decimal(m, delimiter, false, num, 2);
}

void seq_put_decimal_ll(seq_file* m, const char* delimiter, long long num) {
  // The magnitude as an unsigned value: the most negative number has no positive twin.
  unsigned long long mag = num < 0 ? 0ull - static_cast<unsigned long long>(num) : static_cast<unsigned long long>(num);
  put_decimal(m, delimiter, num < 0, mag, 3);
}

size_t seq_get_buf(seq_file* m, char** bufp) {
  BUG_ON(m->count > m->size);
  *bufp = m->count < m->size ? m->buf + m->count : nullptr;
  return m->size - m->count;
}

void seq_commit(seq_file* m, int num) {
  if (num < 0) {
    m->count = m->size;
  } else {
    BUG_ON(m->count + static_cast<size_t>(num) > m->size);
    m->count += static_cast<size_t>(num);
  }
}

void seq_escape(seq_file* m, const char* s, const char* esc) {
  char* buf;
  size_t size = seq_get_buf(m, &buf);
  if (!size) {
    seq_commit(m, -1);
    return;
  }
  int ret = string_escape_mem(s, strlen(s), buf, size, ESCAPE_OCTAL, esc);
  seq_commit(m, static_cast<size_t>(ret) < size ? ret : -1);
}

void seq_pad(seq_file* m, char c) {
  if (m->pad_until > m->count) seq_printf(m, "%*s", static_cast<int>(m->pad_until - m->count), "");
  if (c) seq_putc(m, c);
}

void seq_hex_dump(seq_file* m, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void* buf, size_t len, bool ascii) {
  const u8* ptr = static_cast<const u8*>(buf);
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  size_t remaining = len;
  for (size_t i = 0; i < len && !seq_has_overflowed(m); i += static_cast<size_t>(rowsize)) {
    size_t linelen = min(remaining, static_cast<size_t>(rowsize));
    remaining -= linelen;
    switch (prefix_type) {
      case DUMP_PREFIX_ADDRESS:
        seq_printf(m, "%s%p: ", prefix_str, ptr + i);
        break;
      case DUMP_PREFIX_OFFSET:
        seq_printf(m, "%s%.8x: ", prefix_str, static_cast<unsigned>(i));
        break;
      default:
        seq_printf(m, "%s", prefix_str);
        break;
    }
    char* buffer;
    size_t size = seq_get_buf(m, &buffer);
    if (!size) {
      seq_commit(m, -1);
      break;
    }
    int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, buffer, size, ascii);
    seq_commit(m, static_cast<size_t>(ret) < size ? ret : -1);
    seq_putc(m, '\n');
  }
}

char* mangle_path(char* s, const char* p, const char* esc) {
  while (s <= p) {
    unsigned char c = static_cast<unsigned char>(*p++);
    if (!c) return s;
    if (!strchr(esc, c)) {
      *s++ = static_cast<char>(c);
    } else if (s + 4 > p) {
      break;
    } else {
      *s++ = '\\';
      *s++ = static_cast<char>('0' + ((c & 0300) >> 6));
      *s++ = static_cast<char>('0' + ((c & 070) >> 3));
      *s++ = static_cast<char>('0' + (c & 07));
    }
  }
  return nullptr;
}

namespace {

// Builds text with make (from the end of the free space), then moves it to the start
// of the free space escaped: the length, or -1 with overflow.
template <class Make>
int seq_put_path_text(seq_file* m, const char* esc, Make&& make) {
  char* buf;
  size_t size = seq_get_buf(m, &buf);
  int res = -1;
  if (size) {
    char* p = make(buf, static_cast<int>(size));
    if (!IS_ERR(p)) {
      char* end = mangle_path(buf, p, esc);
      if (end) res = static_cast<int>(end - buf);
    }
  }
  seq_commit(m, res);
  return res;
}

}  // namespace

int seq_path(seq_file* m, const path* p, const char* esc) {
  return seq_put_path_text(m, esc, [p](char* buf, int size) { return d_path(p, buf, size); });
}

int seq_file_path(seq_file* m, filp* f, const char* esc) { return seq_path(m, &f->path, esc); }

int seq_dentry(seq_file* m, dentry* d, const char* esc) {
  return seq_put_path_text(m, esc, [d](char* buf, int size) { return dentry_path(d, buf, size); });
}

int seq_path_root(seq_file* m, const path* p, const path* root, const char* esc) {
  char* buf;
  size_t size = seq_get_buf(m, &buf);
  int res = -ENAMETOOLONG;
  if (size) {
    char* text = __d_path(p, root, buf, static_cast<int>(size));
    if (!text) return SEQ_SKIP;
    res = static_cast<int>(PTR_ERR(text));
    if (!IS_ERR(text)) {
      char* end = mangle_path(buf, text, esc);
      res = end ? static_cast<int>(end - buf) : -ENAMETOOLONG;
    }
  }
  seq_commit(m, res);
  return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

// --- List iterators ------------------------------------------------------------------

list_head* seq_list_start(list_head* head, loff_t pos) {
  for (list_head* lh = head->next; lh != head; lh = lh->next)
    if (pos-- == 0) return lh;
  return nullptr;
}

list_head* seq_list_start_head(list_head* head, loff_t pos) {
  if (!pos) return head;
  return seq_list_start(head, pos - 1);
}

list_head* seq_list_next(void* v, list_head* head, loff_t* ppos) {
  list_head* lh = static_cast<list_head*>(v)->next;
  ++*ppos;
  return lh == head ? nullptr : lh;
}

hlist_node* seq_hlist_start(hlist_head* head, loff_t pos) {
  for (hlist_node* node = head->first; node; node = node->next)
    if (pos-- == 0) return node;
  return nullptr;
}

void* seq_hlist_start_head(hlist_head* head, loff_t pos) {
  if (!pos) return SEQ_START_TOKEN;
  return seq_hlist_start(head, pos - 1);
}

hlist_node* seq_hlist_next(void* v, hlist_head* head, loff_t* ppos) {
  ++*ppos;
  if (v == SEQ_START_TOKEN) return head->first;
  return static_cast<hlist_node*>(v)->next;
}

hlist_node* seq_hlist_start_rcu(hlist_head* head, loff_t pos) {
  for (hlist_node* node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
    if (pos-- == 0) return node;
  return nullptr;
}

void* seq_hlist_start_head_rcu(hlist_head* head, loff_t pos) {
  if (!pos) return SEQ_START_TOKEN;
  return seq_hlist_start_rcu(head, pos - 1);
}

hlist_node* seq_hlist_next_rcu(void* v, hlist_head* head, loff_t* ppos) {
  ++*ppos;
  if (v == SEQ_START_TOKEN) return rcu_dereference(head->first);
  return rcu_dereference(static_cast<hlist_node*>(v)->next);
}

hlist_node* seq_hlist_start_percpu(hlist_head* head, int* cpu, loff_t pos) {
  for (*cpu = 0; *cpu < static_cast<int>(NR_CPUS); ++*cpu) {
    if (!cpu_possible(static_cast<unsigned>(*cpu))) continue;
    for (hlist_node* node = per_cpu_ptr(head, static_cast<unsigned>(*cpu))->first; node; node = node->next)
      if (pos-- == 0) return node;
  }
  return nullptr;
}

hlist_node* seq_hlist_next_percpu(void* v, hlist_head* head, int* cpu, loff_t* pos) {
  auto* node = static_cast<hlist_node*>(v);
  ++*pos;
  if (node->next) return node->next;
  for (++*cpu; *cpu < static_cast<int>(NR_CPUS); ++*cpu) {
    if (!cpu_possible(static_cast<unsigned>(*cpu))) continue;
    hlist_head* bucket = per_cpu_ptr(head, static_cast<unsigned>(*cpu));
    if (!hlist_empty(bucket)) return bucket->first;
  }
  return nullptr;
}

}  // namespace krevo
