/* Functions for the machine's call tests. */
#include <stdint.h>

uint32_t six(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}

/* 64-bit arguments go in even register pairs and 8-aligned stack slots. */
uint64_t wide(uint32_t a, uint64_t b, uint32_t c, uint64_t d) { return a + (b << 1) + c + (d << 2); }

uint32_t counter;
uint32_t bump(uint32_t by) { return counter += by; }

uint32_t sum_bytes(const uint8_t* p, uint32_t n) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < n; ++i) s += p[i];
  return s;
}

uint32_t string_length(const char* s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

int main(void) {
  counter = 100;
  return 0;
}
