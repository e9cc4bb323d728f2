/* A workload shaped like a full programming run, for measuring the board: the eMMC on SD host 0
   is brought to 8-bit high-speed, then RAM is checked with a CRC-32 and written to the user area
   in 16 KiB pieces by SDMA (CMD25 with Auto-CMD12), each piece read back (CMD18) and compared
   word by word. Polls are paced by the timer as a storage driver paces them. */
#include <stdint.h>

#define REG32(a) (*(volatile uint32_t*)(uintptr_t)(a))
#define REG16(a) (*(volatile uint16_t*)(uintptr_t)(a))
#define REG8(a) (*(volatile uint8_t*)(uintptr_t)(a))

enum { SD0 = 0xE0002000u, UART0 = 0xE8005000u, RCT = 0xEC170000u };
enum {
  SD_DMA = 0x00, SD_BLKSZ = 0x04, SD_BLKCNT = 0x06, SD_ARG = 0x08, SD_XFER_CMD = 0x0C, SD_RESP0 = 0x10,
  SD_HOST = 0x28, SD_POWER = 0x29, SD_CLOCK = 0x2C, SD_RESET = 0x2F, SD_STATUS = 0x30, SD_STATUS_EN = 0x34,
};
enum { ST_CMD_DONE = 1u << 0, ST_XFR_DONE = 1u << 1, ST_DMA = 1u << 3, ST_ERROR = 1u << 15 };
enum { RSP_NONE = 0, RSP_136 = 1, RSP_48 = 2, RSP_48B = 3, CHK_CRC = 1 << 3, CHK_IDX = 1 << 4, DATA = 1 << 5 };
enum { X_DMA = 1 << 0, X_BLKCNT = 1 << 1, X_ACMD12 = 1 << 2, X_READ = 1 << 4, X_MULTI = 1 << 5 };

/* bring_up and transfer are global so that tests can call them one by one. */
void bring_up(void);
void transfer(unsigned index, uint32_t addr, uint32_t sector, int read);

#define PIECE 16384u
/* Source pieces come from RAM above the program, not 512 KiB aligned (some cross an SDMA
   boundary), cycling through 3,700 pieces; the sectors keep counting up. */
#define SOURCE 0x00200200u
#define SOURCE_PIECES 3700u
#define READBACK 0x03D40000u

/* Number of pieces; a test may lower it before the run. 3840 pieces = 60 MiB. */
volatile uint32_t perf_pieces = 3840;
volatile uint32_t perf_mismatches;
volatile uint32_t perf_errors;
volatile uint32_t perf_dma_pauses;
volatile uint32_t perf_timer_waits;
volatile uint32_t perf_crc;

/* CRC-32 (reflected, 0xEDB88320), table-driven, as an image check runs over every body. */
static uint32_t crc_table[256];
static void crc_init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
}
static uint32_t crc_update(uint32_t crc, const uint8_t* p, uint32_t n) {
  while (n--) crc = crc_table[(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
  return crc;
}

static void putc_uart(char c) {
  while (!(REG32(UART0 + 0x14) & 0x20)) {
  }
  REG32(UART0) = (uint8_t)c;
}
static void puts_uart(const char* s) {
  while (*s) putc_uart(*s++);
}
static void putdec(uint32_t v) {
  char b[12];
  int i = 0;
  do {
    b[i++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (i) putc_uart(b[--i]);
}

/* The storage driver's pause between polls: 2,400 timer ticks. The control is written with byte
   stores, as a driver that treats it as the byte register it is does. */
static void timer_wait(uint32_t ticks) {
  ++perf_timer_waits;
  REG8(RCT + 0x258) = 1;
  REG8(RCT + 0x258) = 0;
  while (REG32(RCT + 0x254) < ticks) {
  }
}

/* Waits until one of `bits` (or an error) is set; acknowledges what it saw. SDMA pauses resume at
   the address the controller shows. */
static uint32_t wait_status(uint32_t bits) {
  for (uint32_t polls = 0; polls < 10000; ++polls) {
    uint32_t st = REG32(SD0 + SD_STATUS);
    if (st & ST_DMA) {
      REG32(SD0 + SD_STATUS) = ST_DMA;
      REG32(SD0 + SD_DMA) = REG32(SD0 + SD_DMA);
      ++perf_dma_pauses;
      continue;
    }
    if (st & (bits | ST_ERROR)) {
      REG32(SD0 + SD_STATUS) = st & (bits | ST_ERROR | 0xFFFF0000u);
      return st;
    }
    timer_wait(2400);
  }
  return ST_ERROR;
}

static uint32_t command(unsigned index, uint32_t arg, unsigned flags, unsigned xfer) {
  REG32(SD0 + SD_ARG) = arg;
  REG32(SD0 + SD_XFER_CMD) = ((uint32_t)((index << 8) | flags) << 16) | xfer;
  uint32_t st = wait_status(ST_CMD_DONE);
  if (st & ST_ERROR) ++perf_errors;
  return st;
}

static void wait_busy(void) {
  if (wait_status(ST_XFR_DONE) & ST_ERROR) ++perf_errors;
}

void bring_up(void) {
  REG8(SD0 + SD_RESET) = 0x01;
  REG8(SD0 + SD_POWER) = 0x0F;
  REG16(SD0 + SD_CLOCK) = 0x4001; /* 48 MHz / 128 = 375 kHz */
  while (!(REG16(SD0 + SD_CLOCK) & 2)) {
  }
  REG16(SD0 + SD_CLOCK) = 0x4005;
  REG32(SD0 + SD_STATUS_EN) = 0xFFFF01FFu;
  command(0, 0, RSP_NONE, 0);
  for (int i = 0; i < 100; ++i) {
    command(1, 0x40FF8080u, RSP_48, 0);
    if (REG32(SD0 + SD_RESP0) & 0x80000000u) break;
    timer_wait(24000);
  }
  command(2, 0, RSP_136 | CHK_CRC, 0);
  command(3, 0x00010000u, RSP_48 | CHK_CRC | CHK_IDX, 0);
  command(7, 0x00010000u, RSP_48B | CHK_CRC | CHK_IDX, 0);
  wait_busy();
  command(6, 0x03B70200u, RSP_48B | CHK_CRC | CHK_IDX, 0); /* BUS_WIDTH: 8 bits */
  wait_busy();
  REG8(SD0 + SD_HOST) = 0x08;
  command(6, 0x03B90100u, RSP_48B | CHK_CRC | CHK_IDX, 0); /* HS_TIMING: high speed */
  wait_busy();
  REG8(SD0 + SD_HOST) = 0x08 | 0x04;
  REG16(SD0 + SD_CLOCK) = 0x0001; /* base clock: 48 MHz */
  while (!(REG16(SD0 + SD_CLOCK) & 2)) {
  }
  REG16(SD0 + SD_CLOCK) = 0x0005;
  command(16, 512, RSP_48 | CHK_CRC | CHK_IDX, 0);
}

/* Data-cache maintenance over a buffer, by line to the point of coherency, as a driver does
   around DMA: clean before the controller reads memory, clean and invalidate before it writes
   memory, invalidate after. */
static void clean_lines(uint32_t addr, uint32_t n) {
  for (uint32_t a = addr & ~31u; a < addr + n; a += 32) __asm__ volatile("mcr p15, 0, %0, c7, c10, 1" : : "r"(a) : "memory");
  __asm__ volatile("dsb sy" : : : "memory");
}
static void flush_lines(uint32_t addr, uint32_t n) {
  for (uint32_t a = addr & ~31u; a < addr + n; a += 32) __asm__ volatile("mcr p15, 0, %0, c7, c14, 1" : : "r"(a) : "memory");
  __asm__ volatile("dsb sy" : : : "memory");
}
static void invalidate_lines(uint32_t addr, uint32_t n) {
  for (uint32_t a = addr & ~31u; a < addr + n; a += 32) __asm__ volatile("mcr p15, 0, %0, c7, c6, 1" : : "r"(a) : "memory");
  __asm__ volatile("dsb sy" : : : "memory");
}

void transfer(unsigned index, uint32_t addr, uint32_t sector, int read) {
  if (read)
    flush_lines(addr, PIECE);
  else
    clean_lines(addr, PIECE);
  REG32(SD0 + SD_DMA) = addr;
  REG32(SD0 + SD_BLKSZ) = (512u | (7u << 12)) | ((PIECE / 512u) << 16); /* 512 KiB boundary */
  REG32(SD0 + SD_ARG) = sector;
  uint32_t xfer = X_DMA | X_BLKCNT | X_ACMD12 | X_MULTI | (read ? X_READ : 0);
  REG32(SD0 + SD_XFER_CMD) = ((uint32_t)((index << 8) | RSP_48 | CHK_CRC | CHK_IDX | DATA) << 16) | xfer;
  uint32_t st = wait_status(ST_CMD_DONE);
  if (!(st & ST_ERROR)) st = wait_status(ST_XFR_DONE);
  if (st & ST_ERROR) ++perf_errors;
  if (read) invalidate_lines(addr, PIECE);
}

int main(void) {
  REG32(RCT + 0x38) = 13;
  REG32(UART0 + 0x0C) = 0x83;
  REG32(UART0 + 0x00) = 1;
  REG32(UART0 + 0x04) = 0;
  REG32(UART0 + 0x0C) = 0x03;
  puts_uart("perf: bring-up\r\n");
  bring_up();
  crc_init();
  uint32_t pieces = perf_pieces;
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t k = 0; k < pieces; ++k) {
    uint32_t src = SOURCE + (k % SOURCE_PIECES) * PIECE;
    crc = crc_update(crc, (const uint8_t*)(uintptr_t)src, PIECE);
    transfer(25, src, k * (PIECE / 512u), 0);
    transfer(18, READBACK, k * (PIECE / 512u), 1);
    const volatile uint32_t* a = (const volatile uint32_t*)(uintptr_t)src;
    const volatile uint32_t* b = (const volatile uint32_t*)(uintptr_t)READBACK;
    for (uint32_t i = 0; i < PIECE / 4; ++i)
      if (a[i] != b[i]) ++perf_mismatches;
    if ((k & 255) == 255) {
      puts_uart("\rperf: ");
      putdec((k + 1) * (PIECE / 1024u));
      puts_uart(" KiB");
    }
  }
  perf_crc = ~crc;
  puts_uart("\r\nperf: pieces ");
  putdec(pieces);
  puts_uart(", mismatched words ");
  putdec(perf_mismatches);
  puts_uart(", errors ");
  putdec(perf_errors);
  puts_uart(", dma pauses ");
  putdec(perf_dma_pauses);
  puts_uart("\r\n");
  volatile uint32_t* r = (volatile uint32_t*)(uintptr_t)REG32(0x00100040u);
  r[0] = 0xB0329AC3u;
  r[1] = 0;
  for (int i = 0; i < 15; ++i) r[2 + i] = 0;
  r[2 + 4] = (pieces * PIECE) & 0xFFFFFFu;
  if (perf_mismatches || perf_errors) r[2 + 4] |= 1u << 24;
  return 0;
}
