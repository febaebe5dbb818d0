// Stable merge sort of a list: runs of 2^k nodes kept by level, merged bottom-up.
#include <krevo/list_sort.h>
#include <krevo/printk.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr int MAX_LIST_LENGTH_BITS = 20;

using cmp_t = int (*)(void*, list_head*, list_head*);

// Merges two null-terminated chains (a first for equal keys); prev links not kept.
list_head* merge(void* priv, cmp_t cmp, list_head* a, list_head* b) {
  list_head head;
  list_head* tail = &head;
  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return head.next;
}

// The last merge: also restores the prev links and the circle through head.
void merge_and_restore_back_links(void* priv, cmp_t cmp, list_head* head, list_head* a,
                                  list_head* b) {
  list_head* tail = head;
  u8 count = 0;
  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a->prev = tail;
      a = a->next;
    } else {
      tail->next = b;
      b->prev = tail;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  do {
    // A very long, badly unbalanced run: let the caller's compare callback (which
    // may reschedule) see progress every 256 nodes. Its result is ignored.
    if (unlikely(!++count)) cmp(priv, tail->next, tail->next);
    tail->next->prev = tail;
    tail = tail->next;
  } while (tail->next);
  tail->next = head;
  head->prev = tail;
}

}  // namespace

void list_sort(void* priv, list_head* head, cmp_t cmp) {
  if (head->next == head) return;
  list_head* part[MAX_LIST_LENGTH_BITS + 1];
  int lev;
  int max_lev = 0;
  memset(part, 0, sizeof(part));

  head->prev->next = nullptr;
  list_head* list = head->next;

  while (list) {
    list_head* cur = list;
    list = list->next;
    cur->next = nullptr;

    for (lev = 0; part[lev]; lev++) {
      cur = merge(priv, cmp, part[lev], cur);
      part[lev] = nullptr;
    }
    if (lev > max_lev) {
      if (unlikely(lev >= MAX_LIST_LENGTH_BITS)) {
        static bool told;
        if (!told) {
          told = true;
          printk(KERN_DEBUG "list too long for efficiency\n");
        }
        lev--;
      }
      max_lev = lev;
    }
    part[lev] = cur;
  }

  for (lev = 0; lev < max_lev; lev++)
    if (part[lev]) list = merge(priv, cmp, part[lev], list);

  merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}

}  // namespace krevo
