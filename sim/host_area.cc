// The board's host area: stacks of the host threads that run kernel code.
#include "sim/host_area.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sim {

namespace {

thread_local jmp_buf* t_park = nullptr;
thread_local std::uintptr_t t_stack_base = 0;

std::mutex g_slots_lock;
bool g_slot_used[kHostStackSlots];

int take_slot() {
  std::lock_guard<std::mutex> g(g_slots_lock);
  for (unsigned i = 0; i < kHostStackSlots; i++) {
    if (!g_slot_used[i]) {
      g_slot_used[i] = true;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void give_slot(int i) {
  std::lock_guard<std::mutex> g(g_slots_lock);
  g_slot_used[i] = false;
}

}  // namespace

HostThread::~HostThread() {
  if (running_) {
    std::fprintf(stderr, "board: a host thread outlives its owner\n");
    std::abort();
  }
}

void* HostThread::entry(void* self) {
  // The body is the thread's own: a detached thread may outlive its HostThread.
  static thread_local std::function<void()> body;
  body = std::move(static_cast<HostThread*>(self)->body_);
  static thread_local jmp_buf park_here;
  if (setjmp(park_here) == 0) {
    t_park = &park_here;
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    t_stack_base = kHostStackBase + (here - kHostStackBase) / kHostStackBytes * kHostStackBytes;
    body();
  }
  t_park = nullptr;
  body = nullptr;
  return nullptr;
}

void HostThread::park() {
  if (t_park) {
    // The frames given up may leave their guards poisoned on the thread's stack; the
    // body's caller and the thread's exit reuse that stack.
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(t_stack_base + 4096), kHostStackBytes - 4096);
    longjmp(*t_park, 1);
  }
  for (;;) pause();
}

void HostThread::start(std::function<void()> body) {
  slot_ = take_slot();
  if (slot_ < 0) {
    std::fprintf(stderr, "board: no host stack left for another processor thread\n");
    std::abort();
  }
  body_ = std::move(body);
  std::uintptr_t base = kHostStackBase + static_cast<std::uint32_t>(slot_) * kHostStackBytes;
  constexpr std::uint32_t kGuard = 4096;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, reinterpret_cast<void*>(base + kGuard), kHostStackBytes - kGuard);
  pthread_t t;
  int err = pthread_create(&t, &attr, entry, this);
  pthread_attr_destroy(&attr);
  if (err) {
    std::fprintf(stderr, "board: cannot start a processor thread: %s\n", std::strerror(err));
    std::abort();
  }
  tid_ = t;
  running_ = true;
}

void HostThread::join() {
  if (!running_) return;
  pthread_join(static_cast<pthread_t>(tid_), nullptr);
  running_ = false;
  give_slot(slot_);
  slot_ = -1;
}

void HostThread::detach() {
  if (!running_) return;
  pthread_detach(static_cast<pthread_t>(tid_));
  running_ = false;
  slot_ = -1;
}

}  // namespace sim
