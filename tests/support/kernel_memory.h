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
// `kvector<T>` is std::vector over the arena and `kstring` a string whose characters are
// always there, for fixtures built or checked outside KernelEnv::run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ostream>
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

// A NUL-terminated string whose characters are always in the arena (std::basic_string
// keeps short strings inside the object itself, which may be on a host stack).
class kstring {
 public:
  kstring() : v_(1, '\0') {}
  kstring(std::string_view s) : v_(s.begin(), s.end()) { v_.push_back('\0'); }
  kstring(const char* s) : kstring(std::string_view(s)) {}
  kstring(const std::string& s) : kstring(std::string_view(s)) {}
  kstring(const char* p, std::size_t n) : kstring(std::string_view(p, n)) {}
  // n characters of c, or room for n characters (NUL-filled) that kernel code writes.
  explicit kstring(std::size_t n, char c = '\0') : v_(n, c) { v_.push_back('\0'); }

  char* data() { return v_.data(); }
  const char* data() const { return v_.data(); }
  const char* c_str() const { return v_.data(); }
  std::size_t size() const { return v_.size() - 1; }
  std::size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  char& operator[](std::size_t i) { return v_[i]; }
  char operator[](std::size_t i) const { return v_[i]; }
  char* begin() { return v_.data(); }
  char* end() { return v_.data() + size(); }
  const char* begin() const { return v_.data(); }
  const char* end() const { return v_.data() + size(); }
  void resize(std::size_t n, char c = '\0') {
    v_.pop_back();
    v_.resize(n, c);
    v_.push_back('\0');
  }
  kstring& operator+=(std::string_view s) {
    v_.pop_back();
    v_.insert(v_.end(), s.begin(), s.end());
    v_.push_back('\0');
    return *this;
  }
  std::string_view view() const { return std::string_view(v_.data(), size()); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  // The text up to the first NUL, as kernel code that wrote into the buffer left it.
  std::string c_str_text() const { return std::string(v_.data()); }

  friend bool operator==(const kstring& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& o, const kstring& s) { return o << s.view(); }

 private:
  kvector<char> v_;
};

// Kernel copies of host data.
inline kstring kstr(std::string_view s) { return kstring(s); }
template <class T>
kvector<T> kcopy(const std::vector<T>& v) { return kvector<T>(v.begin(), v.end()); }
inline kvector<std::uint8_t> kbytes(const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return kvector<std::uint8_t>(b, b + n);
}
inline std::string host_str(const kstring& s) { return s.str(); }

// True for an address kernel code takes as its own memory.
inline bool is_kernel_address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) >= 0x80000000u;
}

}  // namespace krevo_test
