// Stable merge sort of a circular doubly linked list.
#pragma once
#include <krevo/list.h>

namespace krevo {

// cmp(priv, a, b) > 0 when a must come after b.
void list_sort(void* priv, list_head* head, int (*cmp)(void* priv, list_head* a, list_head* b));

}  // namespace krevo
