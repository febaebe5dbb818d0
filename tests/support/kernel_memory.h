// Kernel memory for test fixtures.
//
// Kernel code takes addresses below 0x80000000 for user memory, so a test never hands it
// host memory (its stack, `new`, std::vector, std::string): where the host puts those
// depends on the host's layout, and under some layouts or an emulator they lie below
// 0x80000000. Buffers that kernel code reads or writes as its own memory come from
//   - the kernel's own allocators (kmalloc, vmalloc, pages) inside KernelEnv::run,
//   - locals of the function KernelEnv::run runs (they are on a kernel stack),
//   - statics of the image, or
//   - the test arena below: blocks of the board's host area above 0x80000000, with
//     poisoned guards between them and freed blocks poisoned, as the host heap's are.
// `kvector<T>` and `kstring` are std::vector and std::basic_string over the arena, for
// fixtures built or checked outside KernelEnv::run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krevo_test {

// A block of the test arena, aligned to `align` (a power of two up to 4096). Aborts
// when the arena is exhausted: large buffers come from the kernel's allocators.
void* arena_alloc(std::size_t bytes, std::size_t align = 16);
void arena_free(void* p);
// Bytes of the arena in use, for tests that check they give everything back.
std::size_t arena_in_use();

template <class T>
struct KernelAllocator {
  using value_type = T;
  KernelAllocator() = default;
  template <class U>
  KernelAllocator(const KernelAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(arena_alloc(n * sizeof(T), alignof(T) > 16 ? alignof(T) : 16));
  }
  void deallocate(T* p, std::size_t) { arena_free(p); }
  template <class U>
  bool operator==(const KernelAllocator<U>&) const { return true; }
};

template <class T>
using kvector = std::vector<T, KernelAllocator<T>>;
using kstring = std::basic_string<char, std::char_traits<char>, KernelAllocator<char>>;

// Kernel copies of host data.
inline kstring kstr(std::string_view s) { return kstring(s.data(), s.size()); }
template <class T>
kvector<T> kcopy(const std::vector<T>& v) { return kvector<T>(v.begin(), v.end()); }
inline kvector<std::uint8_t> kbytes(const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return kvector<std::uint8_t>(b, b + n);
}
inline std::string host_str(const kstring& s) { return std::string(s.data(), s.size()); }

// True for an address kernel code takes as its own memory.
inline bool is_kernel_address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) >= 0x80000000u;
}

}  // namespace krevo_test
