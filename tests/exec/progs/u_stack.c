// Copies what it finds from its stack pointer up to the end of the highest string (the
// file name, found through AT_EXECFN) and the four zero bytes above it into `image`,
// then stops at a break. `data_word` and `image` check the data and the zero memory.
#define AT_EXECFN 31

volatile unsigned char image[16384];
volatile unsigned int image_len;
volatile unsigned int data_word = 0x5EED1234u;
volatile unsigned int data_seen;

void dump(unsigned int* sp) {
  unsigned int argc = sp[0];
  unsigned int* p = sp + 1 + argc + 1;
  while (*p) p++;
  p++;
  const char* s = 0;
  for (; p[0] != 0; p += 2)
    if (p[0] == AT_EXECFN) s = (const char*)p[1];
  while (*s) s++;
  const unsigned char* end = (const unsigned char*)s + 1 + 4;
  const unsigned char* from = (const unsigned char*)sp;
  unsigned int n = (unsigned int)(end - from);
  if (n > sizeof image) n = sizeof image;
  for (unsigned int i = 0; i < n; i++) image[i] = from[i];
  image_len = n;
  data_seen = data_word;
}

__asm__(".text\n"
        ".globl __start\n"
        ".type __start,@function\n"
        "__start:\n"
        "  move $4, $29\n"
        "  addiu $29, $29, -16\n"
        "  jal dump\n"
        "  break\n");
