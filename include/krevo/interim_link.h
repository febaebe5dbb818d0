// A minimal doubly linked link for the few lists of the locking, work-queue and
// library code written before the common list header; an empty head points at
// itself, an unlinked entry is left with next = 0x100 and prev = 0x200.
#pragma once
#include <krevo/compiler.h>

namespace krevo {

struct ilink {
  ilink* next;
  ilink* prev;
};

inline void ilink_init(ilink* h) { h->next = h->prev = h; }
inline bool ilink_empty(const ilink* h) { return READ_ONCE(h->next) == h; }
inline void ilink_add_tail(ilink* e, ilink* h) {
  e->prev = h->prev;
  e->next = h;
  h->prev->next = e;
  h->prev = e;
}
inline void ilink_add(ilink* e, ilink* h) {
  e->next = h->next;
  e->prev = h;
  h->next->prev = e;
  h->next = e;
}
inline void ilink_del(ilink* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = reinterpret_cast<ilink*>(0x100);
  e->prev = reinterpret_cast<ilink*>(0x200);
}
inline void ilink_del_init(ilink* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  ilink_init(e);
}

}  // namespace krevo
