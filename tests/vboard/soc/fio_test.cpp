// Flash I/O block: storage, its reset value, and the reset line from the clock/reset block.
#include "soc_fixture.h"
#include "vboard/soc_fio.h"
#include "vboard/soc_rct.h"

namespace vboard::soctest {
namespace {

using F = FlashIo;

// Drives the flash I/O block with register reads and writes while a clock/reset block on the same
// bench decides, through SoftReset1, whether it is held. The reset block is declared first because
// members are constructed in declaration order and the flash block's options take its address.
// Every test builds a fresh bench, so register contents do not carry over.
struct FioBench : Bench {
  Rct rct{ctx};
  FlashIo fio{ctx, FioOptions{&rct}};
};

TEST(FlashIo, ResetValuesAndStorage) {
  FioBench b;
  EXPECT_EQ(b.rd(b.fio, F::kFioCtrl), 0x2u) << "random-read mode out of reset";
  for (std::uint32_t off : {F::kFioStatus, F::kDmaCtrl, F::kDmaAddr, F::kReserved1, F::kDmaStatus, F::kDsmCtrl,
                            F::kEccRpt})
    EXPECT_EQ(b.rd(b.fio, off), 0u) << std::hex << off;
  // Leaving random-read mode: read, clear bit 1, write back.
  b.wr(b.fio, F::kFioCtrl, 0x6);
  // 0x6 & ~0x2 leaves 0x4, so bit 2 has to survive the read-modify-write.
  b.wr(b.fio, F::kFioCtrl, b.rd(b.fio, F::kFioCtrl) & ~0x2u);
  EXPECT_EQ(b.rd(b.fio, F::kFioCtrl), 0x4u);
  b.wr(b.fio, F::kDmaAddr, 0x12345678);
  EXPECT_EQ(b.rd(b.fio, F::kDmaAddr), 0x12345678u);
}

TEST(FlashIo, HeldInResetBySoftReset1Bit3) {
  struct Case {
    const char* what;
    std::uint32_t reset_word;  // written to SoftReset1 while FioCtrl holds 0x40
    bool held;
  };
  const Case cases[] = {
      {"all three resets", 0xB, true},
      {"flash I/O reset alone", 0x8, true},
      {"flash and CF resets only", 0x3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FioBench b;
    b.wr(b.fio, F::kFioCtrl, 0x40);
    b.wr(b.fio, F::kDsmCtrl, 0x80000011);
    // 0xB and 0x8 contain bit 3 and hold the block; 0x3 has bits 0 and 1 alone and must leave both
    // registers untouched.
    b.wr(b.rct, Rct::kSoftReset1, c.reset_word);
    EXPECT_EQ(b.rd(b.fio, F::kFioCtrl), c.held ? 0x2u : 0x40u);
    EXPECT_EQ(b.rd(b.fio, F::kDsmCtrl), c.held ? 0u : 0x80000011u);
    b.wr(b.fio, F::kFioCtrl, 0x1234);
    EXPECT_EQ(b.rd(b.fio, F::kFioCtrl), c.held ? 0x2u : 0x1234u) << "writes ignored while held";
    b.wr(b.rct, Rct::kSoftReset1, 0);
    EXPECT_EQ(b.rd(b.fio, F::kFioCtrl), c.held ? 0x2u : 0x1234u) << "released with reset values";
    EXPECT_EQ(b.rd(b.fio, F::kDsmCtrl), c.held ? 0u : 0x80000011u);
    b.wr(b.fio, F::kFioCtrl, 0x0);
    EXPECT_EQ(b.rd(b.fio, F::kFioCtrl), 0u) << "writable again";
  }
}

TEST(FlashIo, AResetPulseUnseenByTheBlockStillResetsIt) {
  FioBench b;
  b.wr(b.fio, F::kFioCtrl, 0x0);
  b.wr(b.fio, F::kEccRpt, 0x5);
  b.wr(b.rct, Rct::kSoftReset1, 0xB);
  // No flash register is accessed between the two SoftReset1 writes, so looking at the line's
  // present level on the next access would miss the pulse.
  b.wr(b.rct, Rct::kSoftReset1, 0x0);
  EXPECT_EQ(b.rd(b.fio, F::kEccRpt), 0u);
  EXPECT_EQ(b.rd(b.fio, F::kFioCtrl), 0x2u);
}

TEST(FlashIo, EnablingItsDmaEndsTheRun) {
  FioBench b;
  b.wr(b.fio, F::kDmaCtrl, 0x00001000);
  EXPECT_EQ(b.halted, "");
  // Differs from the previous write in bit 31 alone.
  b.wr(b.fio, F::kDmaCtrl, 0x80001000);
  EXPECT_NE(b.halted.find("DMA"), std::string::npos);
}

}  // namespace
}  // namespace vboard::soctest
