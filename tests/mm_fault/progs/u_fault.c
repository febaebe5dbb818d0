// Touches memory as the test asks (mode, at, value) and records what it saw; a signal
// handler records the signal, its code and address, then ends the run with a break.
volatile long mode, at, value;
volatile long seen[4];
volatile long sig[4];  // entries, number, code, address

void on_signal(int nr, int* info, void* uc) {
  (void)uc;
  sig[0]++;
  sig[1] = info[0];
  sig[2] = info[1];
  sig[3] = info[3];
  __asm__ volatile("break 2");
}

int prog_main(void) {
  volatile long* p = (volatile long*)at;
  switch (mode) {
    case 0:  // read
      seen[0] = p[0];
      break;
    case 1:  // write
      p[0] = value;
      break;
    case 2:  // read, then write the next word, then read both
      seen[0] = p[0];
      p[1] = value;
      seen[1] = p[1];
      seen[2] = p[0];
      break;
    case 3:  // call code at the address
      ((void (*)(void))at)();
      break;
    case 4:  // write each page of `value` pages from at
      for (long i = 0; i < value; i++) p[i * 1024] = i;
      break;
    case 5:  // read each page of `value` pages from at
      for (long i = 0; i < value; i++) seen[0] += p[i * 1024];
      break;
  }
  return 0;
}
