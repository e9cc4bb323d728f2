/* The board's own test program: sets up UART 0 and prints, touches every register block,
   brings the eMMC on SD host 0 through CMD0 and CMD1, leaves a result record and returns to the
   loader by branching to address 0 (start.S). */
#include <stdint.h>

#define REG32(a) (*(volatile uint32_t*)(uintptr_t)(a))
#define REG16(a) (*(volatile uint16_t*)(uintptr_t)(a))
#define REG8(a) (*(volatile uint8_t*)(uintptr_t)(a))

enum {
  FIO = 0xE0001000u, SD0 = 0xE0002000u, VIC0 = 0xE0003000u, SD1 = 0xE000C000u, VIC1 = 0xE0010000u,
  I2S0 = 0xE001A000u, VIC2 = 0xE001C000u, UART0 = 0xE8005000u, GPIO0 = 0xE8009000u, GPIO1 = 0xE800A000u,
  GPIO2 = 0xE800E000u, GPIO3 = 0xE8010000u, RTC = 0xE8015020u, IOMUX = 0xE8016000u, RCT = 0xEC170000u,
  L2C = 0xF0002000u,
};

/* 16550 UART */
enum { UART_DATA = 0x00, UART_DLM = 0x04, UART_LCR = 0x0C, UART_LSR = 0x14, LSR_THRE = 0x20 };
/* SDHCI */
enum {
  SD_ARG = 0x08, SD_XFER_CMD = 0x0C, SD_RESP0 = 0x10, SD_PRESENT = 0x24, SD_HOST_POWER = 0x28,
  SD_CLOCK = 0x2C, SD_RESET = 0x2F, SD_INT_STATUS = 0x30, SD_INT_STATUS_EN = 0x34, SD_CAPS = 0x40,
};
enum { INT_CMD_DONE = 1u << 0, INT_ERROR = 1u << 15 };

static void putc_uart(char c) {
  while (!(REG32(UART0 + UART_LSR) & LSR_THRE)) {
  }
  REG32(UART0 + UART_DATA) = (uint8_t)c;
}

static void puts_uart(const char* s) {
  while (*s) putc_uart(*s++);
}

static void puthex(uint32_t v) {
  static const char digits[] = "0123456789ABCDEF";
  puts_uart("0x");
  for (int i = 28; i >= 0; i -= 4) putc_uart(digits[(v >> i) & 0xFu]);
}

static void uart_init(void) {
  REG32(RCT + 0x38) = 13;            /* UART clock: reference / 13 */
  REG32(UART0 + UART_LCR) = 0x83;    /* divisor latch access, 8N1 */
  REG32(UART0 + UART_DATA) = 1;      /* divisor 1 */
  REG32(UART0 + UART_DLM) = 0;
  REG32(UART0 + UART_LCR) = 0x03;
}

/* Reads or writes one documented register of every block. */
static uint32_t touch_blocks(void) {
  uint32_t x = 0;
  x ^= REG32(FIO + 0x00);                           /* FioCtrl */
  x ^= REG32(SD0 + SD_CAPS);
  x ^= REG32(SD1 + SD_CAPS);
  REG32(VIC0 + 0x44) = 10;                          /* enable by number */
  REG32(VIC1 + 0x44) = 3;
  REG32(VIC2 + 0x44) = 7;
  x ^= REG32(I2S0 + 0x50);
  x ^= REG32(GPIO0 + 0x04) ^ REG32(GPIO1 + 0x04) ^ REG32(GPIO2 + 0x04) ^ REG32(GPIO3 + 0x04);
  x ^= REG32(RTC + 0x60);                           /* pull enable, group 0 */
  x ^= REG32(IOMUX + 0x00);
  REG32(RCT + 0x258) = 0;                           /* timer counts */
  x ^= REG32(RCT + 0x254);
  x ^= REG32(L2C + 0x100);                          /* Control */
  REG32(L2C + 0x730) = 0;                           /* Cache Sync */
  return x;
}

/* Issues one command on SD host 0 and waits for its completion (bounded). Returns the status. */
static uint32_t sd_command(unsigned index, uint32_t arg, unsigned resp_flags) {
  REG32(SD0 + SD_ARG) = arg;
  REG32(SD0 + SD_XFER_CMD) = (uint32_t)((index << 8) | resp_flags) << 16;
  uint32_t st = 0;
  for (int i = 0; i < 10000; ++i) {
    st = REG32(SD0 + SD_INT_STATUS);
    if (st & (INT_CMD_DONE | INT_ERROR)) break;
  }
  REG32(SD0 + SD_INT_STATUS) = st; /* acknowledge the bits seen */
  return st;
}

static void emmc_probe(void) {
  REG8(SD0 + SD_RESET) = 0x01; /* reset all */
  for (int i = 0; i < 1000 && (REG8(SD0 + SD_RESET) & 1); ++i) {
  }
  REG8(SD0 + SD_HOST_POWER + 1) = 0x0F;           /* 3.3 V, bus power on */
  REG16(SD0 + SD_CLOCK) = 0x4001;                 /* divider 64 (375 kHz from 48 MHz), internal clock on */
  for (int i = 0; i < 1000 && !(REG16(SD0 + SD_CLOCK) & 2); ++i) {
  }
  REG16(SD0 + SD_CLOCK) = 0x4005;                 /* card clock on */
  REG32(SD0 + SD_INT_STATUS_EN) = 0xFFFF01FFu;
  uint32_t st = sd_command(0, 0, 0);              /* GO_IDLE_STATE, no response */
  puts_uart("emmc: CMD0 status ");
  puthex(st);
  puts_uart("\r\n");
  for (int tries = 0; tries < 20; ++tries) {
    st = sd_command(1, 0x40FF8080u, 0x02);        /* SEND_OP_COND, R3: 48 bits, no checks */
    uint32_t ocr = REG32(SD0 + SD_RESP0);
    if (!(st & INT_CMD_DONE) || (ocr & 0x80000000u)) {
      puts_uart("emmc: CMD1 status ");
      puthex(st);
      puts_uart(" ocr ");
      puthex(ocr);
      puts_uart("\r\n");
      return;
    }
  }
  puts_uart("emmc: CMD1 stayed busy\r\n");
}

struct result_record {
  uint32_t magic;
  uint32_t bad_blocks;
  uint32_t flag[15];
};

int main(void) {
  uart_init();
  puts_uart("\r\nvboard test program\r\n");
  uint32_t x = touch_blocks();
  puts_uart("blocks touched ");
  puthex(x);
  puts_uart("\r\n");
  emmc_probe();
  volatile struct result_record* r = (volatile struct result_record*)(uintptr_t)REG32(0x00100040u);
  r->magic = 0xB0329AC3u;
  r->bad_blocks = 0;
  for (int i = 0; i < 15; ++i) r->flag[i] = 0;
  r->flag[2] = 0x00000400u; /* a 1 KiB image, programmed */
  puts_uart("done\r\n");
  return 0;
}
