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

/* The core's multiprocessor affinity register (MPIDR) and, for contrast, its main ID register. */
uint32_t read_mpidr(void) {
  uint32_t v;
  __asm__ volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(v));
  return v;
}
uint32_t read_mpidr_r7(void) {
  uint32_t v;
  __asm__ volatile("mrc p15, 0, r7, c0, c0, 5\n\tmov %0, r7" : "=r"(v) : : "r7");
  return v;
}
uint32_t read_midr(void) {
  uint32_t v;
  __asm__ volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(v));
  return v;
}

/* The coprocessor access control register: writes v, returns what reads back, restores it. */
uint32_t cpacr_roundtrip(uint32_t v) {
  uint32_t old, got;
  __asm__ volatile("mrc p15, 0, %0, c1, c0, 2" : "=r"(old));
  __asm__ volatile("mcr p15, 0, %0, c1, c0, 2\n\tisb" : : "r"(v));
  __asm__ volatile("mrc p15, 0, %0, c1, c0, 2" : "=r"(got));
  __asm__ volatile("mcr p15, 0, %0, c1, c0, 2\n\tisb" : : "r"(old));
  return got;
}
/* The CPSR with the FIQ mask cleared, before it is set again. */
uint32_t cpsr_fiq_unmasked(void) {
  uint32_t v;
  __asm__ volatile("cpsie f\n\tmrs %0, cpsr\n\tcpsid f" : "=r"(v));
  return v;
}
