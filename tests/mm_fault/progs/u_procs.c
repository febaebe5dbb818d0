// A family of processes doing a seeded random sequence of page touches, forks, unmappings,
// remappings, break moves and exits over a 64-page window and the break's 16 pages. Each
// process keeps in its own memory what it last wrote to every page and checks each page
// against it before touching it again, so a page shared copy-on-write that was not copied,
// or a page that came back wrong, is seen. A process waits for its children before it
// ends; its exit status is 0 when it and every descendant saw nothing wrong. The first
// process stops itself a third and two thirds of the way through (`stops` counts the
// stops), so that the test finds the family at work.
#include "../../fs/progs/o32_syscall.h"

enum {
  NR_exit = 4001,
  NR_fork = 4002,
  NR_getpid = 4020,
  NR_kill = 4037,
  NR_brk = 4045,
  NR_munmap = 4091,
  NR_wait4 = 4114,
  NR_mmap2 = 4210,
  SIGSTOP_NR = 23,
  PROT_RW = 3,
  MAP_PRIVATE_FIXED_ANON = 0x002 | 0x010 | 0x800,
  WIN_PAGES = 64,
  HEAP_PAGES = 16,
  MAX_CHILDREN = 2,
  MAX_DEPTH = 2,
};

#define WIN 0x10000000ul
#define PAGE 4096ul

volatile unsigned long seed;   // given by the test
volatile unsigned long steps;  // given by the test
volatile unsigned long stops;  // the first process's self-stops so far
// The first wrong word a process saw: its address, what was due, what was there, the step.
volatile unsigned long first_bad[4];

static unsigned long rng;
static unsigned char mapped[WIN_PAGES];
static unsigned long shadow[WIN_PAGES];  // what the page's first word holds (0 untouched)
static unsigned long heap_shadow[HEAP_PAGES];
static unsigned long heap_start, heap_end;  // the break's start and the end of its pages
static int children, depth;
static long failed;
static unsigned long step;

static unsigned rnd(void) {
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  return rng;
}

static long call(long nr, long a, long b, long c, long d, long e, long f) { return syscall7(nr, a, b, c, d, e, f, 0); }

static void map_window(void) {
  if (call(NR_mmap2, WIN, WIN_PAGES * PAGE, PROT_RW, MAP_PRIVATE_FIXED_ANON, -1, 0) != (long)WIN) failed |= 2;
  for (int i = 0; i < WIN_PAGES; i++) mapped[i] = 1, shadow[i] = 0;
}

static void wait_one(void) {
  int status = 0;
  if (call(NR_wait4, -1, (long)&status, 0, 0, 0, 0) <= 0) {
    failed |= 2;
    return;
  }
  children--;
  if (status) failed |= 4;
}

static void finish(void) {
  while (children) wait_one();
  call(NR_exit, failed, 0, 0, 0, 0, 0);
}

// Checks the word, then writes a new one (unique to this process and step) half the time.
static void touch(volatile unsigned long* p, unsigned long* shadow_word, unsigned long stamp) {
  if (*p != *shadow_word && !failed) {
    first_bad[0] = (unsigned long)p;
    first_bad[1] = *shadow_word;
    first_bad[2] = *p;
    first_bad[3] = step;
  }
  if (*p != *shadow_word) failed |= 1;
  if (rnd() & 1) *p = *shadow_word = stamp;
}

int prog_main(void) {
  rng = seed | 1;
  heap_start = heap_end = call(NR_brk, 0, 0, 0, 0, 0, 0);
  map_window();
  for (step = 0; step < steps; step++) {
    if (!depth && (step == steps / 3 || step == 2 * steps / 3)) {
      stops++;
      call(NR_kill, call(NR_getpid, 0, 0, 0, 0, 0, 0), SIGSTOP_NR, 0, 0, 0, 0);
    }
    unsigned op = rnd() % 20;
    const unsigned long stamp = (rng & 0xFFFF0000ul) | step;
    if (op < 10) {
      unsigned i = rnd() % WIN_PAGES;
      if (mapped[i]) touch((volatile unsigned long*)(WIN + i * PAGE), &shadow[i], stamp);
      unsigned j = rnd() % HEAP_PAGES;
      if (heap_start + j * PAGE < heap_end)
        touch((volatile unsigned long*)(heap_start + j * PAGE), &heap_shadow[j], stamp);
    } else if (op < 12) {
      if (children == MAX_CHILDREN || depth == MAX_DEPTH) {
        if (children) wait_one();
        continue;
      }
      long pid = call(NR_fork, 0, 0, 0, 0, 0, 0);
      if (pid < 0) {
        failed |= 2;
      } else if (pid == 0) {
        depth++;
        children = 0;
        rng += 0x9E3779B9ul;  // the child's own sequence
      } else {
        children++;
      }
    } else if (op < 14) {
      unsigned s = rnd() % WIN_PAGES, n = 1 + rnd() % 8;
      if (s + n > WIN_PAGES) n = WIN_PAGES - s;
      if (call(NR_munmap, WIN + s * PAGE, n * PAGE, 0, 0, 0, 0)) failed |= 2;
      for (unsigned i = s; i < s + n; i++) mapped[i] = 0, shadow[i] = 0;
    } else if (op < 16) {
      unsigned long want = heap_start + rnd() % (HEAP_PAGES * PAGE);
      if ((unsigned long)call(NR_brk, want, 0, 0, 0, 0, 0) != want) failed |= 2;
      unsigned long end = (want + PAGE - 1) & ~(PAGE - 1);
      // Pages the break gave back come again as zeros.
      for (unsigned j = 0; j < HEAP_PAGES; j++)
        if (heap_start + j * PAGE >= end) heap_shadow[j] = 0;
      heap_end = end;
    } else if (op < 17) {
      map_window();
    } else if (op < 18) {
      if (depth) finish();
    }
  }
  finish();
  return 0;
}
