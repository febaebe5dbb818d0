// Flexible arrays made of page-sized parts.
#include <krevo/errno.h>
#include <krevo/flex_array.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

namespace {

bool elements_fit_in_base(const flex_array* fa) {
  return static_cast<u64>(fa->element_size) * static_cast<unsigned>(fa->total_nr_elements) <=
         FLEX_ARRAY_BASE_BYTES_LEFT;
}

unsigned fa_element_to_part_nr(const flex_array* fa, unsigned element_nr) {
  return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

size_t index_inside_part(const flex_array* fa, unsigned element_nr, unsigned part_nr) {
  size_t part_offset = element_nr - part_nr * static_cast<unsigned>(fa->elems_per_part);
  return part_offset * static_cast<unsigned>(fa->element_size);
}

flex_array_part* __fa_get_part(flex_array* fa, unsigned part_nr, gfp_t flags) {
  flex_array_part* part = fa->parts[part_nr];
  if (!part) {
    part = static_cast<flex_array_part*>(kmalloc(sizeof(flex_array_part), flags));
    if (!part) return nullptr;
    if (!(flags & __GFP_ZERO)) memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
    fa->parts[part_nr] = part;
  }
  return part;
}

// The element's address, or null when its part is missing.
char* element_addr(flex_array* fa, unsigned element_nr) {
  if (elements_fit_in_base(fa)) return fa->elements + static_cast<size_t>(element_nr) * fa->element_size;
  unsigned part_nr = fa_element_to_part_nr(fa, element_nr);
  flex_array_part* part = fa->parts[part_nr];
  return part ? part->elements + index_inside_part(fa, element_nr, part_nr) : nullptr;
}

bool part_is_free(const flex_array_part* part) {
  for (char c : part->elements)
    if (static_cast<u8>(c) != FLEX_ARRAY_FREE) return false;
  return true;
}

}  // namespace

flex_array* flex_array_alloc(int element_size, unsigned total, gfp_t flags) {
  if (element_size < 0) return nullptr;
  int elems_per_part = 0;
  struct reciprocal_value reciprocal_elems = {0, 0, 0};
  if (element_size) {
    elems_per_part = FLEX_ARRAY_ELEMENTS_PER_PART(element_size);
    reciprocal_elems = reciprocal_value(static_cast<u32>(elems_per_part ? elems_per_part : 1));
  }
  u64 max_size = FLEX_ARRAY_NR_BASE_PTRS * static_cast<u64>(elems_per_part);
  if (total > max_size) return nullptr;
  auto* fa = static_cast<flex_array*>(kzalloc(sizeof(flex_array), flags));
  if (!fa) return nullptr;
  fa->element_size = element_size;
  fa->total_nr_elements = static_cast<int>(total);
  fa->elems_per_part = elems_per_part;
  fa->reciprocal_elems = reciprocal_elems;
  if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO)) memset(fa->elements, FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
  return fa;
}

void flex_array_free_parts(flex_array* fa) {
  if (elements_fit_in_base(fa)) return;
  for (flex_array_part*& part : fa->parts) {
    kfree(part);
    part = nullptr;
  }
}

void flex_array_free(flex_array* fa) {
  flex_array_free_parts(fa);
  kfree(fa);
}

int flex_array_put(flex_array* fa, unsigned element_nr, const void* src, gfp_t flags) {
  if (element_nr >= static_cast<unsigned>(fa->total_nr_elements)) return -ENOSPC;
  if (!fa->element_size) return 0;
  char* dst;
  if (elements_fit_in_base(fa)) {
    dst = fa->elements + static_cast<size_t>(element_nr) * fa->element_size;
  } else {
    unsigned part_nr = fa_element_to_part_nr(fa, element_nr);
    flex_array_part* part = __fa_get_part(fa, part_nr, flags);
    if (!part) return -ENOMEM;
    dst = part->elements + index_inside_part(fa, element_nr, part_nr);
  }
  memcpy(dst, src, static_cast<size_t>(fa->element_size));
  return 0;
}

int flex_array_clear(flex_array* fa, unsigned element_nr) {
  if (element_nr >= static_cast<unsigned>(fa->total_nr_elements)) return -ENOSPC;
  if (!fa->element_size) return 0;
  char* dst = element_addr(fa, element_nr);
  if (!dst) return -EINVAL;
  memset(dst, FLEX_ARRAY_FREE, static_cast<size_t>(fa->element_size));
  return 0;
}

int flex_array_prealloc(flex_array* fa, unsigned start, unsigned nr_elements, gfp_t flags) {
  unsigned total = static_cast<unsigned>(fa->total_nr_elements);
  if (!start && !nr_elements) return 0;
  if (start >= total) return -ENOSPC;
  if (!nr_elements) return 0;
  // The range must end inside the array (also when start + count would wrap).
  if (nr_elements > total - start) return -ENOSPC;
  unsigned end = start + nr_elements - 1;
  if (!fa->element_size) return 0;
  if (elements_fit_in_base(fa)) return 0;
  unsigned start_part = fa_element_to_part_nr(fa, start);
  unsigned end_part = fa_element_to_part_nr(fa, end);
  for (unsigned part_nr = start_part; part_nr <= end_part; part_nr++)
    if (!__fa_get_part(fa, part_nr, flags)) return -ENOMEM;
  return 0;
}

void* flex_array_get(flex_array* fa, unsigned element_nr) {
  if (!fa->element_size) return nullptr;
  if (element_nr >= static_cast<unsigned>(fa->total_nr_elements)) return nullptr;
  return element_addr(fa, element_nr);
}

void* flex_array_get_ptr(flex_array* fa, unsigned element_nr) {
  // Only an element that can hold a pointer is read as one.
  if (fa->element_size < static_cast<int>(sizeof(void*))) return nullptr;
  void* p = flex_array_get(fa, element_nr);
  return p ? *static_cast<void**>(p) : nullptr;
}

int flex_array_shrink(flex_array* fa) {
  if (!fa->total_nr_elements || !fa->element_size) return 0;
  if (elements_fit_in_base(fa)) return 0;
  int freed = 0;
  for (flex_array_part*& part : fa->parts) {
    if (part && part_is_free(part)) {
      kfree(part);
      part = nullptr;
      freed++;
    }
  }
  return freed;
}

}  // namespace krevo
