// The flip buffers' interface: drivers append received characters to their port and push
// them; the port's receive work hands them to the line discipline.
#pragma once
#include <krevo/tty.h>

namespace krevo {

int tty_buffer_request_room(tty_port* port, size_t size);
int tty_insert_flip_string_fixed_flag(tty_port* port, const unsigned char* chars, char flag, size_t size);
int tty_insert_flip_string_flags(tty_port* port, const unsigned char* chars, const char* flags, size_t size);
inline int tty_insert_flip_string(tty_port* port, const unsigned char* chars, size_t size) {
  return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
inline int tty_insert_flip_char(tty_port* port, unsigned char ch, char flag) {
  return tty_insert_flip_string_fixed_flag(port, &ch, flag, 1);
}
int tty_prepare_flip_string(tty_port* port, unsigned char** chars, size_t size);
void tty_flip_buffer_push(tty_port* port);
void tty_schedule_flip(tty_port* port);
int tty_buffer_space_avail(tty_port* port);
[[nodiscard]] int tty_buffer_set_limit(tty_port* port, int limit);

void tty_buffer_init(tty_port* port);
void tty_buffer_free_all(tty_port* port);
void tty_buffer_flush(tty_struct* tty, tty_ldisc* ld);
void tty_buffer_lock_exclusive(tty_port* port);
void tty_buffer_unlock_exclusive(tty_port* port);
void tty_buffer_restart_work(tty_port* port);
bool tty_buffer_cancel_work(tty_port* port);
void tty_buffer_flush_work(tty_port* port);
inline void tty_buffer_set_lock_subclass(tty_port*) {}
int tty_ldisc_receive_buf(tty_ldisc* ld, const unsigned char* p, const char* f, int count);

}  // namespace krevo
