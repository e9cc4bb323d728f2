// The DMA window test and the clock divider choice of the SD host driver.
#include <gtest/gtest.h>

#include <cstdint>

#include "KestRTSL_SD.h"

namespace {

TEST(SdDmaWindow, FirstAndLastByteInOneWindow) {
  constexpr std::uint32_t kBoundary = 0x00180000u;  // a 512 KiB boundary
  struct Case {
    std::uint32_t addr;
    std::uint32_t length;
    bool one_window;
  };
  const Case cases[] = {
      {kBoundary - 512, 512, true},       // ends on the last byte before the boundary
      {kBoundary - 256, 512, false},      // straddles it
      {kBoundary - 511, 512, false},      // one byte over
      {kBoundary, 524288, true},          // a whole window
      {kBoundary, 524289, false},         // one byte into the next
      {kBoundary + 1, 524288, false},     // a window's length, not aligned
      {0x00100000u, 32768, true},         // inside one window
      {0xFFF80000u, 524288, true},        // the last window of the address space
      {0x0017F000u, 4096, true},          // a 4 KiB SDMA boundary does not matter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KestRTSL_SDInOneDmaWindow(c.addr, c.length), c.one_window)
        << std::hex << "addr 0x" << c.addr << " length 0x" << c.length;
  }
}

TEST(SdDmaWindow, RoomToTheNextBoundary) {
  EXPECT_EQ(KestRTSL_SDDmaWindowRoom(0x00180000u), 524288u);
  EXPECT_EQ(KestRTSL_SDDmaWindowRoom(0x00180001u), 524287u);
  EXPECT_EQ(KestRTSL_SDDmaWindowRoom(0x001FFE00u), 512u);
  EXPECT_EQ(KestRTSL_SDDmaWindowRoom(0x001FFFFFu), 1u);
  // 255,512 bytes below a boundary: 499 whole sectors fit, the 500th straddles.
  EXPECT_EQ(KestRTSL_SDDmaWindowRoom(0x00200000u - 255512u) / 512u, 499u);
}

TEST(SdClockDivider, StepForSourceAndTarget) {
  struct Case {
    std::uint32_t source;
    std::uint32_t target;
    std::uint32_t step;
  };
  const Case cases[] = {
      {30000000, 400000, 64},     // identification clock: 234375 Hz
      {24000000, 400000, 32},     // 375000 Hz
      {30000000, 30000000, 0},    // source at the target passes through
      {20000000, 400000, 32},     // 312500 Hz
      {30000000, 15000000, 1},    // exactly half
      {30000000, 14999999, 2},    // just below half
      {30000000, 100000, 128},    // 117187 Hz: even the largest step is above the target
      {30000000, 1, 128},
      {60000000, 234375, 128},    // exactly source / 256
      {400000, 400000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KestRTSL_SDClkStep(c.source, c.target), c.step) << c.source << " Hz to " << c.target << " Hz";
  }
}

}  // namespace
