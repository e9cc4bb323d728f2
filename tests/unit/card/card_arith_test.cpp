// The card layer's stand-alone arithmetic: card status to result code, the split of a sector
// request into commands that stay inside one DMA window, and the clocks of the initialisation.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestNonOS_EMMC.h"

namespace {

constexpr std::uint32_t kWindow = 0x80000;

TEST(CardStatusCode, HighestErrorBitChoosesTheCode) {
  struct Case {
    std::uint32_t status;
    int code;
  };
  const Case cases[] = {
      {0x00000900u, 0},                  // READY_FOR_DATA, state tran
      {0x00001FFFu, 0},                  // state, READY_FOR_DATA, SWITCH_ERROR and the rest: no error
      {0x00000080u, 0},                  // SWITCH_ERROR alone
      {0x80000000u, -200},               // ADDRESS_OUT_OF_RANGE
      {0x40000900u, -201},               // ADDRESS_MISALIGN
      {0x00002000u, -218},               // ERASE_RESET
      {0x80400000u, -200},               // OUT_OF_RANGE over ILLEGAL_COMMAND
      {0x00400000u | 0x2000u, -209},     // ILLEGAL_COMMAND over ERASE_RESET
      {0xFFFFFFFFu, -200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KestNonOS_SdStatusCode(c.status), c.code) << std::hex << c.status;
  }
  for (int bit = 13; bit <= 31; bit++) {
    EXPECT_EQ(KestNonOS_SdStatusCode(1u << bit), bit - 231) << "bit " << bit;
  }
}

// The commands the sector layer makes for Sectors sectors from buffer address Addr, in order:
// "S" a single-block command of a straddling sector through the bounce buffer, "M<n>" a
// multi-block command of n sectors.
std::vector<std::string> Plan(std::uint32_t Addr, std::uint32_t Sectors) {
  std::vector<std::string> plan;
  for (std::uint32_t i = 0; i < Sectors;) {
    const std::uint32_t run = KestNonOS_SdRunSectors(Addr + 512u * i, Sectors - i);
    plan.push_back(run == 0u ? "S" : "M" + std::to_string(run));
    i += (run == 0u) ? 1u : run;
  }
  return plan;
}

using P = std::vector<std::string>;

TEST(SectorWindowSplit, PiecesStayInsideTheWindowOfTheirFirstByte) {
  // 255,512 bytes below a boundary: 499 whole sectors fit, the 500th straddles by 24 bytes.
  EXPECT_EQ(Plan(2 * kWindow - 255512u, 512), (P{"M499", "S", "M12"}));
  EXPECT_EQ(Plan(kWindow, 1024), (P{"M1024"}));
  EXPECT_EQ(Plan(kWindow, 1025), (P{"M1024", "M1"}));
  EXPECT_EQ(Plan(kWindow, 2048), (P{"M1024", "M1024"}));
  // A sector that ends exactly at the boundary does not straddle it.
  EXPECT_EQ(Plan(2 * kWindow - 512u, 2), (P{"M1", "M1"}));
  // One byte further: that sector straddles, the next starts a window.
  EXPECT_EQ(Plan(2 * kWindow - 511u, 3), (P{"S", "M2"}));
  EXPECT_EQ(Plan(2 * kWindow - 256u, 2), (P{"S", "M1"}));
}

TEST(SectorWindowSplit, BufferOnASectorMultipleOfItsWindowNeverBounces) {
  for (std::uint32_t offset = 0; offset < kWindow; offset += 512u * 37u) {
    for (const std::string& piece : Plan(3 * kWindow + offset, 3000)) {
      EXPECT_NE(piece, "S") << "offset " << offset;
    }
  }
}

TEST(SectorWindowSplit, AStraddlingSectorIsFollowedByOneThatDoesNot) {
  for (std::uint32_t misalign = 1; misalign < 512; misalign += 31) {
    const P plan = Plan(kWindow + misalign, 4096);
    for (std::size_t i = 0; i + 1 < plan.size(); i++) {
      if (plan[i] == "S") {
        EXPECT_NE(plan[i + 1], "S") << "misalign " << misalign;
      }
    }
  }
}

TEST(ClockBackOff, PostDividerAtItsLimitLowersBy4MHzDownToTheFloor) {
  std::vector<std::int32_t> seen;
  std::int32_t clock = 13000;
  for (int step = 0; step < 6; step++) {
    clock = KestNonOS_SdBackOffClock(clock, true, 0);
    seen.push_back(clock);
  }
  // Never at or below 0, never below the identification clock.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{9000, 5000, 1000, 400, 400, 400}));
}

TEST(ClockBackOff, AnotherPostDividerStepTakesTheNewSourceClock) {
  // 480 MHz SD PLL over a post-divider raised from 10 to 11.
  EXPECT_EQ(KestNonOS_SdBackOffClock(48000, false, 43636363u), 43636);
  EXPECT_EQ(KestNonOS_SdBackOffClock(48000, false, 1999u), 400);      // a source clock below the floor
  EXPECT_EQ(KestNonOS_SdBackOffClock(48000, false, 0u), 400);         // a source that reports nothing
}

TEST(LegacyClock, AtMost26MHzWithoutHsTiming) {
  EXPECT_EQ(KestNonOS_SdLegacyClock(52000), 26000);
  EXPECT_EQ(KestNonOS_SdLegacyClock(48000), 26000);
  EXPECT_EQ(KestNonOS_SdLegacyClock(43636), 26000);
  EXPECT_EQ(KestNonOS_SdLegacyClock(26000), 26000);
  EXPECT_EQ(KestNonOS_SdLegacyClock(24000), 24000);
  EXPECT_EQ(KestNonOS_SdLegacyClock(400), 400);
}

}  // namespace
