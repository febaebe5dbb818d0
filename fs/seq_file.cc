// Sequence files (interim: the printing calls into the caller's buffer, and a whole-text
// buffer for readers).
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/list.h>
#include <krevo/printk.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>
#include "asm/page.h"

namespace krevo {

namespace {

void seq_vprintf(seq_file* m, const char* fmt, va_list args) {
  if (m->count < m->size) {
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    if (len >= 0 && m->count + static_cast<size_t>(len) < m->size) {
      m->count += static_cast<size_t>(len);
      return;
    }
  }
  m->count = m->size;
}

}  // namespace

void seq_printf(seq_file* m, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  seq_vprintf(m, fmt, ap);
  va_end(ap);
}

void seq_puts(seq_file* m, const char* s) {
  size_t len = strlen(s);
  if (m->count + len < m->size) {
    memcpy(m->buf + m->count, s, len);
    m->count += len;
    return;
  }
  m->count = m->size;
}

void seq_putc(seq_file* m, char c) {
  if (m->count < m->size) {
    m->buf[m->count++] = c;
    return;
  }
  m->count = m->size;
}

int seq_render(seq_file* m) {
  const seq_operations* ops = m->op;
  loff_t pos = 0;
  m->index = 0;
  void* v = ops->start(m, &pos);
  int err = 0;
  if (IS_ERR(v)) {
    err = static_cast<int>(PTR_ERR(v));
    v = nullptr;
  }
  while (v) {
    if ((err = ops->show(m, v)) < 0) break;
    v = ops->next(m, v, &pos);
    m->index = pos;
  }
  ops->stop(m, v);
  return err < 0 ? err : 0;
}

list_head* seq_list_start(list_head* head, loff_t pos) {
  for (list_head* lh = head->next; lh != head; lh = lh->next)
    if (pos-- == 0) return lh;
  return nullptr;
}

list_head* seq_list_next(void* v, list_head* head, loff_t* ppos) {
  list_head* lh = static_cast<list_head*>(v)->next;
  ++*ppos;
  return lh == head ? nullptr : lh;
}

// --- The file operations ----------------------------------------------------------------

namespace {

// The largest text a sequence file renders (the buffer doubles from one page up to it).
constexpr size_t SEQ_BUF_MAX = 32 * PAGE_SIZE;

// Renders the whole sequence into a buffer that doubles until the text fits.
int seq_fill(seq_file* m) {
  for (size_t size = PAGE_SIZE;; size *= 2) {
    kfree(m->buf);
    m->buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    if (!m->buf) {
      m->size = m->count = 0;
      return -ENOMEM;
    }
    m->size = size;
    m->count = 0;
    int err = seq_render(m);
    if (err) return err;
    if (!seq_has_overflowed(m)) return 0;
    if (size * 2 > SEQ_BUF_MAX) return -ENOMEM;
  }
}

}  // namespace

int seq_open(file* f, const seq_operations* op) {
  auto* m = static_cast<seq_file*>(kzalloc(sizeof(seq_file), GFP_KERNEL));
  if (!m) return -ENOMEM;
  m->op = op;
  f->private_data = m;
  return 0;
}

long seq_read(file* f, char __user* buf, size_t count, loff_t* ppos) {
  auto* m = static_cast<seq_file*>(f->private_data);
  if (*ppos < 0) return -EINVAL;
  if (*ppos == 0 || !m->buf) {
    int err = seq_fill(m);
    if (err) return err;
  }
  if (static_cast<u64>(*ppos) >= m->count) return 0;
  size_t n = min(count, m->count - static_cast<size_t>(*ppos));
  if (copy_to_user(buf, m->buf + *ppos, n)) return -EFAULT;
  *ppos += static_cast<loff_t>(n);
  return static_cast<long>(n);
}

loff_t seq_lseek(file* f, loff_t offset, int whence) {
  loff_t pos;
  if (whence == SEEK_SET) pos = offset;
  else if (whence == SEEK_CUR) pos = f->f_pos + offset;
  else return -EINVAL;
  if (pos < 0) return -EINVAL;
  f->f_pos = pos;
  return pos;
}

int seq_release(inode*, file* f) {
  auto* m = static_cast<seq_file*>(f->private_data);
  kfree(m->buf);
  kfree(m);
  f->private_data = nullptr;
  return 0;
}

}  // namespace krevo
