// Sequence files (interim: the printing calls into the caller's buffer).
#include <krevo/errno.h>
#include <krevo/list.h>
#include <krevo/printk.h>
#include <krevo/seq_file.h>
#include <krevo/string.h>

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

}  // namespace krevo
