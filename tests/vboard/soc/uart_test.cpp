// UART 0 (16550 register model): divisor latch access, frame time per line setting, the
// console capture, divisor 0, the LSR busy knob and the withheld TX-empty fault.
#include <vector>

#include "soc_fixture.h"
#include "vboard/soc_rct.h"
#include "vboard/soc_uart.h"

namespace vboard::soctest {
namespace {

using U = Uart;

// The base class is built first, so ctx is ready for both members, and rct stands before uart
// because uart's options take its address. busy_reads is the number of LSR reads that show busy
// after each byte.
struct UartBench : Bench {
  Rct rct{ctx};
  Uart uart;
  explicit UartBench(unsigned busy_reads = 0) : uart(ctx, UartOptions{&rct, busy_reads, {}}) {}

  // Line settings the 16550 way: DLAB on, divisor latch, DLAB off with the line format.
  void line(std::uint32_t lcr, std::uint32_t divisor, std::uint32_t uart_divider = 13) {
    // The clock divider sits in rct, outside the UART, and scales the frame time together with the
    // divisor latch.
    wr(rct, Rct::kUartDivider, uart_divider);
    // DLAB has to be set before the next two writes. Without it the low byte would be transmitted
    // and the high byte would land in IER.
    wr(uart, U::kLcr, lcr | U::kLcrDlab);
    wr(uart, U::kData, divisor & 0xFF);
    // The latch is split over two byte registers: 0x1234 is written as 0x34 through kData and 0x12
    // through kIer.
    wr(uart, U::kIer, divisor >> 8);
    // The line format is written again without DLAB, so that later data writes are transmitted.
    wr(uart, U::kLcr, lcr);
  }
};

// A frame lasts bits * 16 * divisor * clock divider ticks, where bits counts the start, data,
// parity and stop bits. 8N1 has 1 + 8 + 1 = 10 bits, so 10 * 16 * 1 * 13 = 2080. One and a half
// stop bits count as 24 sixteenths, which gives 5N1.5 (6 * 16 + 24) * 13 = 1560.
TEST(UartFrame, FrameTimePerLineSetting) {
  struct Case {
    const char* what;
    std::uint32_t lcr, divisor, uart_divider;
    Ticks frame;
  };
  const Case cases[] = {
      {"8N1, 13/1: 115,385 baud", 0x03, 1, 13, 2080},
      {"8N2", 0x07, 1, 13, 11 * 16 * 13},
      {"8E1", 0x1B, 1, 13, 11 * 16 * 13},
      {"7O2", 0x0E, 1, 13, 11 * 16 * 13},
      {"5N1", 0x00, 1, 13, 7 * 16 * 13},
      {"5N1.5", 0x04, 1, 13, (6 * 16 + 24) * 13},
      {"6N1", 0x01, 1, 13, 8 * 16 * 13},
      {"16-bit divisor latch", 0x03, 0x1234, 1, 160 * 0x1234},
      {"divider bits 31-24 ignored", 0x03, 2, 0xFF00000D, 2 * 2080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UartBench b;
    b.line(c.lcr, c.divisor, c.uart_divider);
    EXPECT_EQ(b.uart.frame_ticks(), c.frame);
    // Sampled after line(), whose register writes cost time of their own.
    const Ticks before = b.clock.now();
    b.wr(b.uart, U::kData, 0x15);  // fits every data width
    // The 4 ticks are the bus cost that wr() charges before the write is served; the frame is
    // added by the write itself.
    EXPECT_EQ(b.clock.now() - before, 4 + c.frame) << "the write lasts one frame";
    EXPECT_EQ(b.uart.console(), "\x15");
    ASSERT_EQ(b.clock.activities(Activity::Console).size(), 1u);
    const ActivitySpan span = b.clock.activities(Activity::Console).front();
    // The console span covers the frame alone, without the 4 ticks of bus cost.
    EXPECT_EQ(span.end - span.begin, c.frame);
    // The frame is booked as Console activity and must not be counted a second time as Transfer or
    // Busy.
    EXPECT_TRUE(b.clock.activities(Activity::Transfer).empty());
    EXPECT_TRUE(b.clock.activities(Activity::Busy).empty());
    EXPECT_EQ(b.violations.list().size(), 0u);
  }
}

TEST(UartFrame, ABusyLineOfBytesTakesOneFrameEach) {
  UartBench b;
  b.line(0x03, 1);
  std::string seen;
  // The callback must see the same bytes in the same order as the console capture.
  b.uart.set_on_byte([&](std::uint8_t c) { seen.push_back(static_cast<char>(c)); });
  const Ticks before = b.clock.now();
  for (char c : std::string("OK\r\n")) {
    // With busy_reads at 0 the first read already shows the transmitter empty, because the
    // preceding write lasted its whole frame. One more poll would break the total below.
    while ((b.rd(b.uart, U::kLsr) & U::kLsrTemt) == 0) {
    }
    b.wr(b.uart, U::kData, static_cast<std::uint8_t>(c), 1);  // byte stores as well as words
  }
  EXPECT_EQ(b.uart.console(), "OK\r\n");
  EXPECT_EQ(seen, "OK\r\n");
  // Each of the four bytes costs one LSR read (4), one write (4) and one frame (2080), so the
  // total is 4 * 2088 = 8352 ticks.
  EXPECT_EQ(b.clock.now() - before, 4 * (2080 + 8));
}

// LCR bits 1-0 select 5 to 8 data bits, and higher bits of the written byte are dropped: 0xC1
// becomes 0x41 at 7 bits, and 0xFF becomes 0x1F at 5.
TEST(UartFrame, OnlyTheConfiguredDataBitsLeave) {
  struct Case {
    std::uint32_t lcr;
    std::uint8_t written, sent;
  };
  const Case cases[] = {{0x03, 0xC1, 0xC1}, {0x02, 0xC1, 0x41}, {0x00, 0xFF, 0x1F}};
  for (const auto& c : cases) {
    UartBench b;
    b.line(c.lcr, 1);
    b.wr(b.uart, U::kData, c.written);
    ASSERT_EQ(b.uart.console().size(), 1u);
    // The cast is needed because char may be signed, and 0xC1 would then compare as a negative
    // number.
    EXPECT_EQ(static_cast<std::uint8_t>(b.uart.console()[0]), c.sent) << c.lcr;
  }
}

// The same two offsets reach different registers depending on DLAB. Distinct values are put in IER
// (0x05) and the latch (0x1234), then read back on both sides of the switch, so a shared storage
// cell would show.
TEST(UartRegisters, DlabMapsDataAndIerToTheDivisorLatch) {
  UartBench b;
  b.wr(b.uart, U::kIer, 0x05);                 // IER, DLAB 0
  b.wr(b.uart, U::kLcr, 0x83);                 // DLAB 1
  b.wr(b.uart, U::kData, 0x34);                // DLL: no transmit
  b.wr(b.uart, U::kIer, 0x12);                 // DLM
  EXPECT_EQ(b.rd(b.uart, U::kData), 0x34u);
  EXPECT_EQ(b.rd(b.uart, U::kIer), 0x12u);
  EXPECT_EQ(b.uart.console(), "") << "a divisor write is not a transmit";
  // Four writes and two reads at 4 ticks each make 24. A divisor byte taken for a transmit would
  // add a frame.
  EXPECT_EQ(b.clock.now(), 6u * 4) << "no frame was charged";
  b.wr(b.uart, U::kLcr, 0x03);                 // DLAB 0
  EXPECT_EQ(b.rd(b.uart, U::kIer), 0x05u) << "IER kept apart from DLM";
  EXPECT_EQ(b.rd(b.uart, U::kData), 0u) << "the receiver is empty";
  EXPECT_EQ(b.uart.divisor_latch(), 0x1234u);
  EXPECT_EQ(b.rd(b.uart, U::kLcr), 0x03u);
  EXPECT_EQ(b.rd(b.uart, U::kIir), 0x01u);
  // 0x60 is the holding register empty and transmitter empty bits together.
  EXPECT_EQ(b.rd(b.uart, U::kLsr), 0x60u);
  b.wr(b.uart, U::kMcr, 0x22);
  EXPECT_EQ(b.rd(b.uart, U::kMcr), 0x22u);
  // The 16550 register set holds 8-bit registers: the upper bits of a word write read 0.
  b.wr(b.uart, U::kLcr, 0xFFFFFF03);
  EXPECT_EQ(b.rd(b.uart, U::kLcr), 0x03u);
}

// A zero in either divider is recorded as a violation while the byte is still captured. Each row
// zeroes at most one of them, so the two rules are checked apart.
TEST(UartRegisters, DivisorZeroIsAViolation) {
  struct Case {
    const char* what;
    std::uint32_t divisor, uart_divider;
    std::size_t latch_violations, divider_violations;
  };
  const Case cases[] = {
      {"divisor 1", 1, 13, 0, 0},
      {"divisor latch 0", 0, 13, 1, 0},
      {"clock divider 0", 1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UartBench b;
    b.line(0x03, c.divisor, c.uart_divider);
    b.wr(b.uart, U::kData, 'x');
    EXPECT_EQ(b.uart.console(), "x") << "the byte still goes out";
    EXPECT_EQ(b.violations_with("divisor latch 0"), c.latch_violations);
    EXPECT_EQ(b.violations_with("clock divider 0"), c.divider_violations);
    // A zero clock divider is reported under the UART's name too, although the register belongs to
    // rct.
    for (const auto& v : b.violations.list()) EXPECT_EQ(v.block, "uart0");
  }
}

TEST(UartBusy, LsrShowsBusyForKReadsAfterEachByte) {
  for (unsigned k : {0u, 1u, 3u}) {
    SCOPED_TRACE(k);
    UartBench b(k);
    b.line(0x03, 1);
    EXPECT_EQ(b.rd(b.uart, U::kLsr), 0x60u) << "idle before the first byte";
    // The second byte shows that the busy count starts afresh with each transmit.
    for (int byte = 0; byte < 2; ++byte) {
      b.wr(b.uart, U::kData, 'a');
      // Exactly k reads show both empty bits clear, and the read after them shows 0x60. With k = 0
      // this loop does not run.
      for (unsigned i = 0; i < k; ++i) EXPECT_EQ(b.rd(b.uart, U::kLsr), 0u);
      EXPECT_EQ(b.rd(b.uart, U::kLsr), 0x60u);
    }
    // Each byte was polled until idle before the next one was written, so no busy write is
    // reported.
    EXPECT_EQ(b.violations.list().size(), 0u);
  }
}

// Two busy reads are configured and one is used up, so the second byte arrives with one still
// left. It is recorded as a violation but sent all the same.
TEST(UartBusy, AWriteWhileBusyIsAViolation) {
  UartBench b(2);
  b.line(0x03, 1);
  b.wr(b.uart, U::kData, 'a');
  EXPECT_EQ(b.rd(b.uart, U::kLsr), 0u);
  b.wr(b.uart, U::kData, 'b');  // without waiting for TX empty
  EXPECT_EQ(b.violations_with("not empty"), 1u);
  EXPECT_EQ(b.uart.console(), "ab");
}

TEST(UartFault, TxEmptyWithheldForNReads) {
  struct Case {
    const char* rule;
    unsigned idle_reads;      // reads showing 0x60 before the fault applies
    unsigned withheld_reads;  // then reads showing the transmitter busy
  };
  // In the third row the rule fires twice in a row for 3 reads each, so 6 reads are withheld. In
  // the last row the clock starts at 0 and each read adds 4 ticks before it is served, so read
  // 12,500 is the first at tick 50,000 and 12,499 idle reads come before it.
  const Case cases[] = {
      {"withheld bit=tx-empty reads=1", 0, 1},
      {"withheld bit=tx-empty reads=5", 0, 5},
      {"withheld bit=tx-empty reads=3 count=2", 0, 6},
      {"time=50000 withheld bit=tx-empty reads=4", 50000 / 4 - 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // line() is not called here, because its writes would move the clock and upset the read count
    // of the timed row.
    UartBench b;
    b.fault(c.rule);
    for (unsigned i = 0; i < c.idle_reads; ++i) ASSERT_EQ(b.rd(b.uart, U::kLsr), 0x60u) << i;
    for (unsigned i = 0; i < c.withheld_reads; ++i) EXPECT_EQ(b.rd(b.uart, U::kLsr), 0u) << i;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.rd(b.uart, U::kLsr), 0x60u);
    // Rules are numbered from 1 in the order they were added. A firing covers a whole run of
    // withheld reads, so reads=5 still counts as 1.
    EXPECT_EQ(b.plan.fired(1), std::string(c.rule).find("count=2") != std::string::npos ? 2 : 1);
  }
}

TEST(UartFault, TxEmptyWithheldForever) {
  UartBench b;
  b.fault("withheld bit=tx-empty reads=forever");
  b.fault("withheld bit=l2-way reads=2");  // aimed at another block: no effect here
  // 3000 reads stand in for forever. ASSERT ends the test at the first failure instead of
  // reporting thousands.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(b.rd(b.uart, U::kLsr), 0u);
  // An endless run is still a single firing.
  EXPECT_EQ(b.plan.fired(1), 1);
  EXPECT_EQ(b.plan.fired(2), 0);
}

}  // namespace
}  // namespace vboard::soctest
