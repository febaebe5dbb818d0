// A program that uses a double: built once for each FP ABI the tests read back.
volatile double value;

void __start(void) {
  value = 1.5;
  for (;;) {
  }
}
