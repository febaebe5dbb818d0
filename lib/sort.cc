// Heap sort.
#include <krevo/sort.h>

namespace krevo {

namespace {

void u32_swap(void* a, void* b, int) {
  u32 t = *static_cast<u32*>(a);
  *static_cast<u32*>(a) = *static_cast<u32*>(b);
  *static_cast<u32*>(b) = t;
}

void u64_swap(void* a, void* b, int) {
  u64 t = *static_cast<u64*>(a);
  *static_cast<u64*>(a) = *static_cast<u64*>(b);
  *static_cast<u64*>(b) = t;
}

void generic_swap(void* a, void* b, int size) {
  auto* x = static_cast<char*>(a);
  auto* y = static_cast<char*>(b);
  do {
    char t = *x;
    *x++ = *y;
    *y++ = t;
  } while (--size > 0);
}

}  // namespace

void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap) {
  if (num < 2) return;
  auto* b = static_cast<char*>(base);
  int isize = static_cast<int>(size);
  if (!swap) {
    uintptr_t at = reinterpret_cast<uintptr_t>(base);
    if (size == 4 && !(at & 3))
      swap = u32_swap;
    else if (size == 8 && !(at & 7))
      swap = u64_swap;
    else
      swap = generic_swap;
  }
  size_t n = num * size;
  auto sift_down = [&](size_t r, size_t m) {
    while (r * 2 + size < m) {
      size_t c = r * 2 + size;
      if (c < m - size && cmp(b + c, b + c + size) < 0) c += size;
      if (cmp(b + r, b + c) >= 0) break;
      swap(b + r, b + c, isize);
      r = c;
    }
  };
  // Build the heap.
  for (size_t k = num / 2; k-- > 0;) sift_down(k * size, n);
  // Take the largest off one at a time.
  for (size_t i = n - size; i > 0; i -= size) {
    swap(b, b + i, isize);
    sift_down(0, i);
  }
}

}  // namespace krevo
