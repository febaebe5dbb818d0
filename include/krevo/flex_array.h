// Arrays of fixed-size elements that never need a contiguous allocation larger than a
// page: a one-page head holds the elements themselves when they fit, or pointers to
// one-page parts. Unused and cleared element bytes hold FLEX_ARRAY_FREE.
#pragma once
#include <krevo/gfp.h>
#include <krevo/reciprocal_div.h>
#include <krevo/types.h>

namespace krevo {

constexpr size_t FLEX_ARRAY_PART_SIZE = 4096;
constexpr size_t FLEX_ARRAY_BASE_SIZE = 4096;
constexpr u8 FLEX_ARRAY_FREE = 0x6c;

struct flex_array_part {
  char elements[FLEX_ARRAY_PART_SIZE];
};

struct flex_array_head {
  int element_size;
  int total_nr_elements;
  int elems_per_part;
  struct reciprocal_value reciprocal_elems;
};

constexpr size_t FLEX_ARRAY_BASE_BYTES_LEFT = FLEX_ARRAY_BASE_SIZE - sizeof(flex_array_head);
constexpr size_t FLEX_ARRAY_NR_BASE_PTRS = FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(flex_array_part*);

struct flex_array : flex_array_head {
  union {
    flex_array_part* parts[FLEX_ARRAY_NR_BASE_PTRS];
    char elements[FLEX_ARRAY_BASE_BYTES_LEFT];  // when they fit in the head
  };
};
static_assert(sizeof(flex_array_head) == 20);
static_assert(sizeof(flex_array) == FLEX_ARRAY_BASE_SIZE && FLEX_ARRAY_NR_BASE_PTRS == 1019);

constexpr int FLEX_ARRAY_ELEMENTS_PER_PART(int size) {
  return size > 0 ? static_cast<int>(FLEX_ARRAY_PART_SIZE) / size : 0;
}

flex_array* flex_array_alloc(int element_size, unsigned total, gfp_t flags);
[[nodiscard]] int flex_array_prealloc(flex_array* fa, unsigned start, unsigned nr_elements,
                                      gfp_t flags);
void flex_array_free(flex_array* fa);
void flex_array_free_parts(flex_array* fa);
[[nodiscard]] int flex_array_put(flex_array* fa, unsigned element_nr, const void* src, gfp_t flags);
[[nodiscard]] int flex_array_clear(flex_array* fa, unsigned element_nr);
void* flex_array_get(flex_array* fa, unsigned element_nr);
void* flex_array_get_ptr(flex_array* fa, unsigned element_nr);
int flex_array_shrink(flex_array* fa);

}  // namespace krevo
