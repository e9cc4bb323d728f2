// Register tables of every block: which offsets and widths exist, and the write record.
#include <memory>
#include <vector>

#include "soc_fixture.h"
#include "vboard/soc.h"

namespace vboard::soctest {
namespace {

// Asks each block's accepts() directly, so no register is touched and no time passes. rct is built
// first because Uart and FlashIo are handed its address. The rows mix accepted accesses with
// refused ones, which differ in width, in alignment (kTimerCtrl + 1) or in an offset the block
// does not have.
TEST(SocTables, OffsetsAndWidths) {
  Bench b;
  Rct rct(b.ctx);
  Uart uart(b.ctx, {.rct = &rct});
  GpioGroup gpio(b.ctx, {.group = 3});
  PinMux mux(b.ctx);
  RtcPower rtc(b.ctx);
  Vic vic(b.ctx, {.bank = 1});
  I2s i2s(b.ctx);
  L2c310 l2(b.ctx);
  FlashIo fio(b.ctx, {.rct = &rct});
  struct Case {
    Model& m;
    std::uint32_t off;
    unsigned size;
    bool ok;
  };
  const Case cases[] = {
      {rct, Rct::kTimerCounter, 4, true}, {rct, Rct::kTimerCounter, 2, false}, {rct, Rct::kCgSd48, 1, false},
      {rct, Rct::kTimerCtrl, 1, true}, {rct, Rct::kTimerCtrl, 4, true}, {rct, Rct::kTimerCtrl, 2, false},
      {rct, Rct::kTimerCtrl + 1, 1, false},
      {rct, 0x2C, 4, false},  // lock status: never used, not modelled
      {rct, 0x4A8, 4, false},  {rct, Rct::kSdCtrl, 4, true},
      {uart, Uart::kData, 1, true}, {uart, Uart::kData, 4, true}, {uart, Uart::kLsr, 1, true},
      {uart, Uart::kData, 2, false}, {uart, 0x18, 4, false}, {uart, 0x01, 1, false},
      {gpio, GpioGroup::kEnable, 4, true}, {gpio, GpioGroup::kEnable, 1, false}, {gpio, 0x30, 4, false},
      {mux, PinMux::kRegCtrl, 4, true}, {mux, 0x30, 4, false}, {mux, 0x2C, 4, true},
      {rtc, RtcPower::pull_direction(3), 4, true}, {rtc, 0xA4, 4, false},
      {vic, Vic::priority_word(5), 4, true}, {vic, 0x8C, 4, false}, {vic, 0x40, 4, false},
      {i2s, I2s::kBitmuxMode24, 4, true}, {i2s, 0x4C, 4, false},
      {l2, L2c310::kControl, 4, true}, {l2, L2c310::kInvWay, 2, false}, {l2, 0x000, 4, false},
      {fio, FlashIo::kEccRpt, 4, true}, {fio, 0x08, 4, false}, {fio, 0x90, 4, false},
  };
  // The Bench helpers are bypassed on purpose: rd() and wr() expect accepts() to be true, so a
  // refused row would fail inside them.
  for (const auto& c : cases)
    EXPECT_EQ(c.m.accepts(c.off, c.size), c.ok) << c.m.name() << " +0x" << std::hex << c.off << " size " << c.size;
  EXPECT_STREQ(i2s.name(), "i2s0");
  EXPECT_STREQ(vic.name(), "vic1");
  EXPECT_STREQ(gpio.name(), "gpio3");
}

// Reads leave no record: the test makes three reads and three writes, and writes() must hold three
// entries.
TEST(SocTables, WritesAreRecordedWithTimeAndPc) {
  Bench b;
  std::uint32_t pc = 0x00100200;
  // The lambda captures pc by reference, so each later pc += 4 changes what the next write records
  // without installing a new hook.
  b.ctx.current_pc = [&] { return pc; };
  I2s i2s(b.ctx);
  b.wr(i2s, I2s::kBitmuxMode24, 0xF);
  pc += 4;
  // Clearing FdmaBurst and DmaBootSel by two read-modify-writes.
  b.wr(i2s, I2s::kBitmuxMode24, b.rd(i2s, I2s::kBitmuxMode24) & ~0x2u);
  pc += 4;
  // The value goes 0xF, then 0xD with bit 1 cleared, then 0x5 with bit 3 cleared as well.
  b.wr(i2s, I2s::kBitmuxMode24, b.rd(i2s, I2s::kBitmuxMode24) & ~0x8u);
  EXPECT_EQ(b.rd(i2s, I2s::kBitmuxMode24), 0x5u);
  ASSERT_EQ(i2s.writes().size(), 3u);
  // wr() advances the clock by the access cost before the block sees the write, so the first
  // record carries time 4 and not 0.
  EXPECT_EQ(i2s.writes()[0].time, 4u);
  EXPECT_EQ(i2s.writes()[1].pc, 0x00100204u);
  EXPECT_EQ(i2s.writes()[2].value, 0x5u);
  EXPECT_EQ(i2s.writes()[2].size, 4u);
}

// Sets up six blocks, saves them, disturbs them and restores them. The checks then look for the
// values from before the save, in the registers as well as in derived state such as the console,
// the latch count and the write records.
TEST(SocTables, SnapshotRestoresRegistersStateAndRecords) {
  Bench b;
  Rct rct(b.ctx);
  Uart uart(b.ctx, {.rct = &rct});
  PinMux mux(b.ctx);
  Vic vic(b.ctx);
  L2c310 l2(b.ctx);
  FlashIo fio(b.ctx, {.rct = &rct});
  b.wr(rct, Rct::kUartDivider, 13);
  // With DLAB set by 0x83 the next data write goes to the divisor latch. Writing 0x03 clears DLAB,
  // so that 'a' is transmitted.
  b.wr(uart, Uart::kLcr, 0x83);
  b.wr(uart, Uart::kData, 1);
  b.wr(uart, Uart::kLcr, 0x03);
  b.wr(uart, Uart::kData, 'a');
  b.wr(mux, PinMux::plane_offset(0, 0), 1);
  // Writing 1 and then 0 makes one latch pulse, which latch_count() must still show as 1 after the
  // restore.
  b.wr(mux, PinMux::kRegCtrl, 1);
  b.wr(mux, PinMux::kRegCtrl, 0);
  b.wr(vic, Vic::kIntEnInt, 4);
  b.wr(l2, L2c310::kCacheSync, 1);
  b.wr(fio, FlashIo::kFioCtrl, 0);
  std::vector<SocBlock*> blocks = {&rct, &uart, &mux, &vic, &l2, &fio};
  // Each state is an untyped pointer, so a state must go back to the block that made it. The index
  // in blocks is what pairs them.
  std::vector<std::shared_ptr<void>> saved;
  for (auto* m : blocks) saved.push_back(m->save_state());

  b.wr(rct, Rct::kUartDivider, 7);
  b.wr(uart, Uart::kData, 'b');
  b.wr(mux, PinMux::plane_offset(0, 0), 2);
  b.wr(mux, PinMux::kRegCtrl, 1);
  b.wr(mux, PinMux::kRegCtrl, 0);
  b.wr(vic, Vic::kIntEnInt, 5);
  b.wr(l2, L2c310::kInvPa, 0x1000);
  // The flash block is disturbed through rct's reset register, not by a write of its own, so
  // undoing this depends on both blocks being restored.
  b.wr(rct, Rct::kSoftReset1, 0x8);
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i]->restore_state(saved[i]);

  EXPECT_EQ(rct.uart_divider(), 13u);
  EXPECT_FALSE(rct.fio_in_reset());
  EXPECT_EQ(uart.console(), "a");
  EXPECT_EQ(uart.divisor_latch(), 1u);
  EXPECT_EQ(mux.function(0), 1u);
  EXPECT_EQ(mux.function(1), 0u);
  EXPECT_EQ(mux.latch_count(), 1u);
  EXPECT_EQ(vic.enable_map(), 1u << 4);
  // The cache sync from before the save stays in the list, and the kInvPa operation made after it
  // is gone.
  EXPECT_EQ(l2.operations().size(), 1u);
  EXPECT_EQ(b.rd(fio, FlashIo::kFioCtrl), 0u) << "the reset pulse after the snapshot is undone too";
  // rct took three writes in all, but just the first came before the save.
  EXPECT_EQ(rct.writes().size(), 1u);
  EXPECT_EQ(uart.writes().size(), 4u);
  EXPECT_STREQ(uart.name(), "uart0");
  // The restored blocks still serve the bus.
  b.wr(uart, Uart::kData, 'c');
  // The new byte is appended to the restored console text, so the 'b' sent in between leaves no
  // trace.
  EXPECT_EQ(uart.console(), "ac");
}

}  // namespace
}  // namespace vboard::soctest
