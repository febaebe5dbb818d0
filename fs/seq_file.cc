// Sequence files (interim: the printing calls into the caller's buffer).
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

}  // namespace krevo
