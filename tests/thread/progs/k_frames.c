// Functions whose prologues the unwinder analyses: a leaf, and framed functions that save
// the return address (one with a larger frame).
int sink(int x);

__attribute__((noinline)) int leaf(int x) { return x * 3 + 1; }

__attribute__((noinline)) int framed(int x) {
  int y = sink(x + 1);
  return y + leaf(x);
}

__attribute__((noinline)) int big_frame(int x) {
  volatile int buf[40];
  for (int i = 0; i < 40; i++) buf[i] = x + i;
  return sink(buf[x & 31]) + buf[3];
}

__attribute__((noinline)) int sink(int x) { return x ^ 0x55; }
