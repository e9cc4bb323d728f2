// The clock layer's arithmetic on the host: PLL readout from register words, the clock-domain
// getters, the coefficient search, the programming of a PLL for a request, and the SD48 and
// SDIO dividers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "KestRTSL_PLL.h"
#include "KestRTSL_SD.h"
#include "fake_rct.h"

namespace {

constexpr std::uint32_t kRef = 24000000u;
// Single-bit masks for the Ctrl word, passed as the flags of fake_rct::ctrl or written to
// Ctrl.Data directly.
constexpr std::uint32_t kFractionalMode = 1u << 3;
constexpr std::uint32_t kBypass = 1u << 2;
constexpr std::uint32_t kForcePllReset = 1u << 4;
constexpr std::uint32_t kPowerDown = 1u << 5;
constexpr std::uint32_t kForcePllLock = 1u << 20;

// A copy taken before the tests run. The clock layer keeps its frequencies in the global
// KestClkDomainCtrl, so without restoring this copy one test's references and outputs would leak
// into the next.
const KEST_CLK_DOMAIN_CTRL_s kInitialRecord = KestClkDomainCtrl;

// Resets both halves of the state a test touches: the fake registers and the clock layer's own
// record. Tests set registers through regs() and look at the stored frequencies through clk().
class Clocks : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_rct::reset();
    KestClkDomainCtrl = kInitialRecord;
  }
  static KEST_PLL_REGS_VAL_s& regs(std::uint8_t pll) { return fake_rct::regs[pll]; }
  static KEST_CLK_DOMAIN_CTRL_s& clk() { return KestClkDomainCtrl; }
};

// ---- Readout ----

struct ReadoutCase {
  const char* name;
  std::uint8_t pll;
  std::uint32_t ctrl;
  std::int32_t fraction;
  std::uint32_t prescaler;   // IntDivValue
  std::uint32_t postscaler;  // IntDivValue
  std::uint32_t output;
  double vco;
};

class Readout : public Clocks, public ::testing::WithParamInterface<ReadoutCase> {};

TEST_P(Readout, OutputAndVcoFromTheRegisterWords) {
  const ReadoutCase& c = GetParam();
  regs(c.pll).Ctrl.Data = c.ctrl;
  regs(c.pll).Fraction = c.fraction;
  regs(c.pll).Prescaler.Bits.IntDivValue = c.prescaler;
  regs(c.pll).Postscaler.Bits.IntDivValue = c.postscaler;
  // The readout must come first, because it is what stores the VCO frequency checked next. That
  // record is a float, so the expected double is narrowed before the exact comparison.
  EXPECT_EQ(PLL_GetPllFreq(c.pll), c.output);
  EXPECT_EQ(clk().PllVcoFreq[c.pll], static_cast<float>(c.vco));
}

// The output is reference / prescaler * (multiplier + fraction / 2^32) * sdiv / sout / postscaler.
// In the last row, 24 MHz / 2 * 33 * 2 gives a VCO of 792 MHz, and dividing by 3 and by 4 gives 66
// MHz. The fraction is signed: 0x40000000 adds a quarter, so 33.25 * 24 MHz = 798 MHz, while
// 0xC0000000 takes a quarter away and gives 786 MHz.
INSTANTIATE_TEST_SUITE_P(
    Words, Readout,
    ::testing::Values(
        ReadoutCase{"integer_17", KEST_PLL_CORE, fake_rct::ctrl(17, 0), 0, 0, 0, 432000000u, 432000000.0},
        ReadoutCase{"sout_2", KEST_PLL_IDSP, fake_rct::ctrl(32, 2), 0, 0, 0, 264000000u, 792000000.0},
        ReadoutCase{"plus_quarter", KEST_PLL_SENSOR, fake_rct::ctrl(32, 2, 0, kFractionalMode), 0x40000000, 0, 0,
                    266000000u, 798000000.0},
        ReadoutCase{"minus_quarter", KEST_PLL_SENSOR, fake_rct::ctrl(32, 2, 0, kFractionalMode),
                    static_cast<std::int32_t>(0xC0000000u), 0, 0, 262000000u, 786000000.0},
        ReadoutCase{"fraction_ignored_in_integer_mode", KEST_PLL_SENSOR, fake_rct::ctrl(32, 2), 0x40000000, 0, 0,
                    264000000u, 792000000.0},
        ReadoutCase{"rounded_to_nearest", KEST_PLL_CORE, fake_rct::ctrl(10, 6), 0, 0, 0, 37714286u, 264000000.0},
        ReadoutCase{"sdiv_and_both_scalers", KEST_PLL_SENSOR, fake_rct::ctrl(32, 2, 1), 0, 1, 3, 66000000u,
                    792000000.0}),
    [](const ::testing::TestParamInfo<ReadoutCase>& p) { return std::string(p.param.name); });

TEST_F(Clocks, BypassGivesTheReferenceAndLeavesTheVco) {
  // 123 is a marker no readout here would produce, so finding it afterwards shows that the bypass
  // path did not write the VCO record.
  clk().PllVcoFreq[KEST_PLL_CORE] = 123.0f;
  regs(KEST_PLL_CORE).Ctrl.Data = fake_rct::ctrl(17, 0, 0, kBypass);
  EXPECT_EQ(PLL_GetPllFreq(KEST_PLL_CORE), kRef);
  EXPECT_EQ(clk().PllVcoFreq[KEST_PLL_CORE], 123.0f);
}

TEST_F(Clocks, PowerDownOrResetReadsZeroEvenInBypass) {
  for (const std::uint32_t flag : {kPowerDown, kForcePllReset}) {
    clk().PllVcoFreq[KEST_PLL_CORE] = 123.0f;
    // Bypass is set together with the flag to pin the precedence: if bypass were tested first, the
    // readout would give the 24 MHz reference instead of 0.
    regs(KEST_PLL_CORE).Ctrl.Data = fake_rct::ctrl(17, 0, 0, flag | kBypass);
    EXPECT_EQ(PLL_GetPllFreq(KEST_PLL_CORE), 0u) << flag;
    EXPECT_EQ(clk().PllVcoFreq[KEST_PLL_CORE], 123.0f) << flag;
  }
}

// An output beyond 32 bits reads as the largest frequency, on the host as on the chip.
TEST_F(Clocks, ReadoutBeyond32BitsIsClamped) {
  // 4 GHz * 128 is 512 GHz, far beyond what the 32-bit result can hold.
  clk().PllRefFreq[KEST_PLL_CORE] = 4000000000u;
  regs(KEST_PLL_CORE).Ctrl.Data = fake_rct::ctrl(127, 0);
  EXPECT_EQ(PLL_GetPllFreq(KEST_PLL_CORE), 0xFFFFFFFFu);
}

struct ConversionCase {
  double value;
  std::uint32_t rounded;
  std::int32_t truncated;
};

// Converting a double outside the target's range to an integer is undefined in C++, so both
// helpers are pinned at and past the limits. Rounding sends halves up (2.5 to 3) and negatives to
// 0; truncation drops the fraction towards zero (-2.7 to -2). NaN becomes 0 in both.
TEST(PllConversions, ClampedAtTheEndsOfTheRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ConversionCase cases[] = {
      {2.5, 3u, 2},
      {2.49, 2u, 2},
      {-0.4, 0u, 0},
      {-2.7, 0u, -2},
      {-1e10, 0u, INT32_MIN},
      {4294967295.4, 0xFFFFFFFFu, INT32_MAX},
      {4294967296.0, 0xFFFFFFFFu, INT32_MAX},
      {1e12, 0xFFFFFFFFu, INT32_MAX},
      {2147483647.9, 2147483648u, INT32_MAX},
      {-2147483648.5, 0u, INT32_MIN},
      {nan, 0u, 0},
      {std::numeric_limits<double>::infinity(), 0xFFFFFFFFu, INT32_MAX},
  };
  for (const ConversionCase& c : cases) {
    EXPECT_EQ(KestRTSL_PllRoundToU32(c.value), c.rounded) << c.value;
    EXPECT_EQ(KestRTSL_PllTruncToS32(c.value), c.truncated) << c.value;
  }
}

// ---- Clock domains ----

TEST_F(Clocks, SharedTvClockGivesTheLcdATenthOfTheHdmiPll) {
  regs(KEST_PLL_HDMI).Ctrl.Data = fake_rct::ctrl(98, 3);  // 24 MHz * 99 / 4 = 594 MHz
  fake_rct::block.VoutLcdUseVoutTvClk.Data = 1;
  // Read on its own, this PLL would give 432 MHz, so a result of 59.4 MHz proves that the shared
  // path was taken.
  regs(KEST_PLL_VOUT_LCD).Ctrl.Data = fake_rct::ctrl(17, 0);  // not read when shared
  KestRTSL_PllSetClkRef(kRef);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_VOUT_LCD], 59400000u);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_HDMI], 594000000u);
  EXPECT_EQ(clk().PllRefFreq[KEST_PLL_HDMI], kRef);
}

// PLL n gets multiplier n + 1, so the outputs differ and a getter that reads the wrong index shows
// up. Setting the same board reference again must not overwrite a PLL's own reference; a changed
// one replaces it, which moves the sensor PLL from 36 MHz to 81 MHz.
TEST_F(Clocks, RefreshReadsEveryDomainAndKeepsTheReferencesWhenUnchanged) {
  for (std::uint8_t pll = 0; pll < KEST_NUM_PLL; ++pll) {
    regs(pll).Ctrl.Data = fake_rct::ctrl(pll, 0);
  }
  clk().PllRefFreq[KEST_PLL_SENSOR] = 12000000u;
  KestRTSL_PllSetClkRef(kRef);
  EXPECT_EQ(clk().PllRefFreq[KEST_PLL_SENSOR], 12000000u);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_SENSOR], 12000000u * 3);
  for (const std::uint8_t pll : {KEST_PLL_VOUT_LCD, KEST_PLL_SD, KEST_PLL_IDSP, KEST_PLL_DDRIO, KEST_PLL_CORE,
                                 KEST_PLL_AUDIO, KEST_PLL_HDMI, KEST_PLL_CORTEX, KEST_PLL_ENET}) {
    EXPECT_EQ(clk().PllOutFreq[pll], kRef * (pll + 1u)) << int{pll};
  }

  KestRTSL_PllSetClkRef(27000000u);
  EXPECT_EQ(clk().ClkRefFreq, 27000000u);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_SENSOR], 27000000u * 3);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_CORE], 27000000u * 6);
}

// The selections written below take the HDMI and audio references from the table's 27 MHz entry,
// and the audio output from its 12.288 MHz entry. With a multiplier of 10, the HDMI PLL then runs
// at 270 MHz.
TEST_F(Clocks, ExternalSourcesComeFromTheTable) {
  KEST_PLL_EXT_CLK_CONFIG_s table{};
  table.AudioFreq = 12288000u;
  table.VaSrcClkFreq[2] = 27000000u;
  regs(KEST_PLL_HDMI).Ctrl.Data = fake_rct::ctrl(9, 0);
  regs(KEST_PLL_AUDIO).Ctrl.Data = fake_rct::ctrl(9, 0);
  fake_rct::block.HdmiRefClkCtrl.Data = 1;
  fake_rct::block.VoutTvRefClkCtrl1.Data = 2;
  fake_rct::block.AudioRefClkCtrl0.Data = 1;
  fake_rct::block.AudioRefClkCtrl1.Data = 2;
  fake_rct::block.AudioExtClkCtrl.Data = 1;

  KestRTSL_PllInit(kRef, &table);
  EXPECT_EQ(PLL_GetVoutTvClkFreq(), 27000000u);  // a tenth of 270 MHz
  EXPECT_EQ(clk().PllRefFreq[KEST_PLL_AUDIO], 27000000u);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_AUDIO], 12288000u);

  // With the external clock deselected, the getter falls back to the audio PLL: 27 MHz * 10. The
  // reference set up during init is still in use.
  fake_rct::block.AudioExtClkCtrl.Data = 0;
  EXPECT_EQ(PLL_GetAudioClkFreq(), 270000000u);
}

TEST_F(Clocks, InitSetsTheModeBitsAndNoExternalTableCountsAsZero) {
  for (std::uint8_t pll = 0; pll < KEST_NUM_PLL; ++pll) {
    // Alternating start modes make init change bits in both directions: the core PLL (index 5)
    // starts fractional and must end in integer mode, while the sensor PLL (index 2) starts in
    // integer mode and must end fractional.
    regs(pll).Ctrl.Data = fake_rct::ctrl(17, 0, 0, pll % 2 ? kFractionalMode : 0);
  }
  fake_rct::block.HdmiRefClkCtrl.Data = 1;
  KestRTSL_PllInit(kRef, nullptr);
  for (const std::uint8_t pll : {KEST_PLL_CORTEX, KEST_PLL_CORE, KEST_PLL_DDRIO, KEST_PLL_IDSP, KEST_PLL_SD}) {
    EXPECT_EQ(regs(pll).Ctrl.Bits.FractionalMode, 0u) << int{pll};
  }
  for (const std::uint8_t pll : {KEST_PLL_AUDIO, KEST_PLL_ENET, KEST_PLL_SENSOR, KEST_PLL_HDMI, KEST_PLL_VOUT_LCD}) {
    EXPECT_EQ(regs(pll).Ctrl.Bits.FractionalMode, 1u) << int{pll};
  }
  // The mode change must leave the rest of the control word alone, so the multiplier of 18 still
  // gives 432 MHz.
  EXPECT_EQ(regs(KEST_PLL_CORE).Ctrl.Bits.IntProg, 17u);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_CORE], 432000000u);
  // The TV clock's external source has no table entry: 0 Hz, but the HDMI getter that follows
  // reads the PLL on the board reference again.
  EXPECT_EQ(PLL_GetVoutTvClkFreq(), 0u);
}

// ---- SD host clock sources ----

struct Sd48Case {
  std::uint32_t request;
  std::uint32_t divider;
};

// Shared by TEST_P and TEST_F tests. GetParam is valid only in a parameterized test, so SetUp must
// not call it.
class Sd48Divider : public Clocks, public ::testing::WithParamInterface<Sd48Case> {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since it clears the block and restores the record that the
    // next lines fill. The 480 MHz goes into the record alone; the PLL's registers stay zero.
    Clocks::SetUp();
    clk().PllOutFreq[KEST_PLL_SD] = 480000000u;
    fake_rct::block.CgSd48.Data = 0x00010007u;  // SoftReset set, divider 7
    fake_rct::block.CgSdio.Data = 0x00000005u;
  }
};

TEST_P(Sd48Divider, DividerForTheRequestKeepsTheUpperBits) {
  KestRTSL_PllSetSd48Clk(GetParam().request);
  // The whole word is compared, so the old divider 7 must be gone and bit 16 must survive. The
  // SDIO word is checked as well, because the two dividers must not disturb each other.
  EXPECT_EQ(fake_rct::block.CgSd48.Data, 0x00010000u | GetParam().divider);
  EXPECT_EQ(fake_rct::block.CgSdio.Data, 5u);
  EXPECT_EQ(KestRTSL_PllGetSd48Clk(), 480000000u / GetParam().divider);
}

TEST_P(Sd48Divider, SdioDividerFollowsTheSameRule) {
  KestRTSL_PllSetSdioClk(GetParam().request);
  EXPECT_EQ(fake_rct::block.CgSdio.Data, GetParam().divider);
  EXPECT_EQ(fake_rct::block.CgSd48.Data, 0x00010007u);
  EXPECT_EQ(KestRTSL_PllGetSdioClk(), 480000000u / GetParam().divider);
}

// A request that does not divide 480 MHz exactly gets the next divider up: 480 / 50 = 9.6 gives
// 10, so the card clock is 48 MHz, not above the request. The last two rows ask for more than the
// PLL delivers and expect divider 2, which gives 240 MHz.
INSTANTIATE_TEST_SUITE_P(Requests, Sd48Divider,
                         ::testing::Values(Sd48Case{48000000u, 10}, Sd48Case{30000000u, 16},
                                           Sd48Case{24000000u, 20}, Sd48Case{50000000u, 10},
                                           Sd48Case{400000u, 1200}, Sd48Case{480000000u, 1},
                                           Sd48Case{500000000u, 2}, Sd48Case{480000001u, 2}));

// The SD host driver stores the SD48 pair as host 0's clock hooks and the SDIO pair as the
// others'.
TEST_F(Sd48Divider, SettersAndGettersAreTheHostClockHooks) {
  // Assigning the functions also checks at compile time that their signatures fit the host's
  // hooks. A return of 0 from the setter means success.
  KEST_SD_HOST host{};
  host.SetPll = KestRTSL_PllSetSd48Clk;
  host.GetPll = KestRTSL_PllGetSd48Clk;
  EXPECT_EQ(host.SetPll(24000000u), 0);
  EXPECT_EQ(host.GetPll(), 24000000u);
  host.SetPll = KestRTSL_PllSetSdioClk;
  host.GetPll = KestRTSL_PllGetSdioClk;
  EXPECT_EQ(host.SetPll(30000000u), 0);
  EXPECT_EQ(host.GetPll(), 30000000u);
}

// A request of 0 would divide by zero: the divider stays as it is.
TEST_F(Sd48Divider, RequestOfZeroLeavesTheDivider) {
  KestRTSL_PllSetSd48Clk(0);
  KestRTSL_PllSetSdioClk(0);
  EXPECT_EQ(fake_rct::block.CgSd48.Data, 0x00010007u);
  EXPECT_EQ(fake_rct::block.CgSdio.Data, 5u);
}

TEST_F(Sd48Divider, GettersDivideTheStoredSdPll) {
  fake_rct::block.CgSd48.Data = 10;
  EXPECT_EQ(KestRTSL_PllGetSd48Clk(), 48000000u);
  fake_rct::block.CgSd48.Data = 0x00010007u;
  EXPECT_EQ(KestRTSL_PllGetSd48Clk(), 68571428u);
  // These registers would read as 240 MHz. The unchanged result shows that the getter relies on
  // the recorded output, so that record must be refreshed when the SD PLL changes.
  regs(KEST_PLL_SD).Ctrl.Data = fake_rct::ctrl(9, 0);  // the PLL is not read again
  EXPECT_EQ(KestRTSL_PllGetSd48Clk(), 68571428u);
}

// A divider of 0 (never set) counts as 1 instead of dividing by zero.
TEST_F(Sd48Divider, GettersTreatADividerOfZeroAsOne) {
  // Bit 16 stays set here, so the zero check has to look at the divider field and not at the whole
  // word.
  fake_rct::block.CgSd48.Data = 0x00010000u;
  fake_rct::block.CgSdio.Data = 0;
  EXPECT_EQ(KestRTSL_PllGetSd48Clk(), 480000000u);
  EXPECT_EQ(KestRTSL_PllGetSdioClk(), 480000000u);
}

// ---- Coefficient search ----

struct CoeffCase {
  std::uint32_t ref;
  std::uint32_t target;
  unsigned sout;
  unsigned int_prog;
};

// The search takes the largest output divider that keeps target * divider at or below 800 MHz,
// then rounds to the nearest multiplier. For 250 MHz the divider is 3, since 4 would need 1000
// MHz; 750 / 24 = 31.25 rounds to 31, stored as 30. For 200 MHz, divider 4 lands exactly on 800
// MHz and is still allowed.
TEST(PllCoefficients, NearestMultiplierBelowTheVcoCeiling) {
  const CoeffCase cases[] = {
      {kRef, 432000000u, 0, 17},  {kRef, 264000000u, 2, 32},  {kRef, 504000000u, 0, 20},
      {kRef, 200000000u, 3, 32},  {kRef, 150000000u, 4, 30},  {kRef, 148500000u, 4, 30},
      {kRef, 250000000u, 2, 30},  {kRef, 800000000u, 0, 32},  {kRef, 799999999u, 0, 32},
      {kRef, 400000000u, 1, 32},  {12000000u, 264000000u, 2, 65},
      // Above the ceiling the VCO runs at the target: the output divider stays 1 instead of
      // wrapping to 16.
      {kRef, 900000000u, 0, 37}, {kRef, 3000000000u, 0, 124},
  };
  for (const CoeffCase& c : cases) {
    // The general and the HDMI search must agree on these inputs, so both run through the same
    // table.
    for (const auto calculate : {KestRTSL_CalculatePllCoeff, KestRTSL_CalculateHdmiPllCoeff}) {
      KEST_PLL_COEFF_s coeff{};
      EXPECT_EQ(calculate(c.ref, c.target, &coeff), 0);
      EXPECT_EQ(coeff.Coeff.Bits.Sdiv, 0u) << c.target;
      EXPECT_EQ(coeff.Coeff.Bits.Sout, c.sout) << c.target;
      EXPECT_EQ(coeff.Coeff.Bits.IntProg, c.int_prog) << c.target;
      // The ratio is that of the rounded multiplier, not of the request: 250 MHz gives 31 / 3,
      // which is 248 MHz. What rounding lost has to be made up by the fraction or the raise when
      // the PLL is programmed.
      EXPECT_DOUBLE_EQ(coeff.Ratio, (c.int_prog + 1.0) / (c.sout + 1.0)) << c.target;
    }
  }
}

// ---- Programming ----

struct ProgramCase {
  const char* name;
  std::uint8_t pll;
  bool fractional;
  int (*setter)(std::uint32_t);  // null: KestRTSL_PllSetFreq itself
  std::uint32_t request;
  unsigned post_div_value;  // Postscaler IntDivValue
  unsigned sout;
  unsigned int_prog;  // as written, after the integer-mode raise
  std::uint32_t fraction;
  std::uint32_t ctrl2;
  std::uint32_t ctrl3;
  std::uint32_t output;  // the clock domain afterwards
};

class Program : public Clocks, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(Program, ControlWordsAndTheOutputRead) {
  const ProgramCase& c = GetParam();
  regs(c.pll).Ctrl.Data = c.fractional ? kFractionalMode : 0;
  // A leftover value that must not survive: the expected Ctrl3 words replace the register instead
  // of merging with it.
  regs(c.pll).Ctrl3.Data = 0x00000006u;
  if (c.setter != nullptr) {
    c.setter(c.request);
  } else {
    EXPECT_EQ(KestRTSL_PllSetFreq(c.pll, c.request), 0);
  }
  // ASSERT rather than EXPECT, because the next line indexes the vector and would read past its
  // end if nothing had been programmed.
  ASSERT_EQ(fake_rct::programmed.size(), 1u);
  const fake_rct::Programmed& p = fake_rct::programmed[0];
  EXPECT_EQ(p.pll, c.pll);
  const std::uint32_t want_ctrl =
      fake_rct::ctrl(c.int_prog, c.sout, 0, kForcePllLock | (c.fractional ? kFractionalMode : 0));
  EXPECT_EQ(p.next.Ctrl.Data, want_ctrl);
  EXPECT_EQ(static_cast<std::uint32_t>(p.next.Fraction), c.fraction);
  EXPECT_EQ(p.next.Ctrl2.Data, c.ctrl2);
  EXPECT_EQ(p.next.Ctrl3.Data, c.ctrl3);
  EXPECT_EQ(p.next.Postscaler.Bits.IntDivValue, c.post_div_value);
  EXPECT_EQ(p.next.Prescaler.Data, 0u);
  // The programming sequence must also receive the state from before the change, so the old
  // control word is expected here without the lock flag or the new factors.
  EXPECT_EQ(p.cur.Ctrl.Data, c.fractional ? kFractionalMode : 0u);
  // A direct call is read back and stored here. After a domain setter the record must already be
  // up to date, so the comparison below tests the setter's own refresh.
  if (c.setter == nullptr) {
    clk().PllOutFreq[c.pll] = PLL_GetPllFreq(c.pll);
  }
  EXPECT_EQ(clk().PllOutFreq[c.pll], c.output);
}

constexpr std::uint32_t kCtrl2 = 0x3F770000u;
// Expected for the HDMI and LCD PLLs; the other rows use kCtrl2. The two Ctrl3 words below differ
// in bit 12 and follow the integer or fractional mode.
constexpr std::uint32_t kCtrl2Video = 0x3F710000u;
constexpr std::uint32_t kCtrl3Int = 0x00068300u;
constexpr std::uint32_t kCtrl3Frac = 0x00069300u;

// The core setter asks the PLL for twice the core clock. For core_100 that is 200 MHz: divider 4
// needs 800 / 24 = 33.33, the nearest multiplier 33 would fall short, so it is raised to 34 and
// the output is 204 MHz. For sensor_50 the post-divider is 125 / 50 rounded up, 3; 150 MHz * 5 /
// 24 MHz = 31.25 gives multiplier 31 and a fraction of a quarter, which is 50 MHz exactly.
INSTANTIATE_TEST_SUITE_P(
    Requests, Program,
    ::testing::Values(
        // The run's three clocks.
        ProgramCase{"core_216", KEST_PLL_CORE, false, KestRTSL_PllSetCoreClk, 216000000u, 0, 0, 17, 0, kCtrl2,
                    kCtrl3Int, 432000000u},
        ProgramCase{"idsp_264", KEST_PLL_IDSP, false, KestRTSL_PllSetIdspClk, 264000000u, 0, 2, 32, 0, kCtrl2,
                    kCtrl3Int, 264000000u},
        ProgramCase{"cortex_504", KEST_PLL_CORTEX, false, KestRTSL_PllSetCortexClk, 504000000u, 0, 0, 20, 0, kCtrl2,
                    kCtrl3Int, 504000000u},
        // Integer mode: IDSP and core step up to the first multiplier at or above the request.
        ProgramCase{"idsp_250_steps_up", KEST_PLL_IDSP, false, nullptr, 250000000u, 0, 2, 31, 0x40000000u, kCtrl2,
                    kCtrl3Int, 256000000u},
        ProgramCase{"core_100", KEST_PLL_CORE, false, KestRTSL_PllSetCoreClk, 100000000u, 0, 3, 33, 0x55555555u,
                    kCtrl2, kCtrl3Int, 204000000u},
        ProgramCase{"cortex_capped", KEST_PLL_CORTEX, false, KestRTSL_PllSetCortexClk, 900000000u, 0, 0, 32,
                    0x55555555u, kCtrl2, kCtrl3Int, 792000000u},
        ProgramCase{"idsp_capped", KEST_PLL_IDSP, false, KestRTSL_PllSetIdspClk, 600000000u, 0, 0, 20, 0, kCtrl2,
                    kCtrl3Int, 504000000u},
        // Fractional mode: the fraction makes up what the multiplier misses.
        ProgramCase{"sensor_50", KEST_PLL_SENSOR, true, nullptr, 50000000u, 2, 4, 30, 0x40000000u, kCtrl2,
                    kCtrl3Frac, 50000000u},
        ProgramCase{"hdmi_148_5", KEST_PLL_HDMI, true, nullptr, 148500000u, 0, 4, 30, 0xF0000000u, kCtrl2Video,
                    kCtrl3Frac, 148500000u},
        ProgramCase{"vout_lcd_27", KEST_PLL_VOUT_LCD, true, nullptr, 27000000u, 4, 4, 27, 0x20000000u, kCtrl2Video,
                    kCtrl3Frac, 27000000u},
        // A PLL without a postscaler cannot divide its output down: post-divider 1, so the
        // output is what was computed (50 MHz core clock: 100 MHz, not twice that).
        ProgramCase{"core_without_postscaler", KEST_PLL_CORE, false, KestRTSL_PllSetCoreClk, 50000000u, 0, 7, 33,
                    0x55555555u, kCtrl2, kCtrl3Int, 102000000u},
        ProgramCase{"ddrio_without_postscaler", KEST_PLL_DDRIO, true, nullptr, 100000000u, 0, 7, 32, 0x55555555u,
                    kCtrl2, kCtrl3Frac, 100000000u},
        // Above the VCO ceiling the output divider stays 1.
        ProgramCase{"cortex_above_ceiling", KEST_PLL_CORTEX, false, nullptr, 900000000u, 0, 0, 37, 0x80000000u,
                    kCtrl2, kCtrl3Int, 912000000u}),
    [](const ::testing::TestParamInfo<ProgramCase>& p) { return std::string(p.param.name); });

// A request so high that 125 MHz added to it no longer fits in 32 bits still gets post-divider
// 1 (the ceiling of 125 MHz over it), not 0 and a division by zero.
TEST_F(Clocks, HugeRequestGetsPostDividerOne) {
  regs(KEST_PLL_SENSOR).Ctrl.Data = kFractionalMode;
  // Starts at a divisor of 6, so the 0 expected below must have been written by the request.
  regs(KEST_PLL_SENSOR).Postscaler.Bits.IntDivValue = 5;
  EXPECT_EQ(KestRTSL_PllSetFreq(KEST_PLL_SENSOR, 0xFFFFFFFFu), 0);
  ASSERT_EQ(fake_rct::programmed.size(), 1u);
  EXPECT_EQ(fake_rct::programmed[0].next.Postscaler.Bits.IntDivValue, 0u);
  EXPECT_EQ(fake_rct::programmed[0].next.Ctrl.Bits.Sout, 0u);
}

// The request is compared with the recorded output, not with the registers. A difference of 0 or 1
// Hz in either direction is dropped, while 2 Hz programs the PLL again.
TEST_F(Clocks, RequestWithinTwoHertzIsIgnored) {
  KestRTSL_PllSetCoreClk(216000000u);
  ASSERT_EQ(clk().PllOutFreq[KEST_PLL_CORE], 432000000u);
  for (const std::uint32_t request : {432000001u, 431999999u, 432000000u}) {
    KestRTSL_PllSetFreq(KEST_PLL_CORE, request);
  }
  EXPECT_EQ(fake_rct::programmed.size(), 1u);
  KestRTSL_PllSetFreq(KEST_PLL_CORE, 432000002u);
  KestRTSL_PllSetFreq(KEST_PLL_CORE, 431999998u);
  EXPECT_EQ(fake_rct::programmed.size(), 3u);
}

TEST_F(Clocks, RequestOfZeroPowersDownAndClearsTheRecord) {
  KestRTSL_PllSetCortexClk(504000000u);
  ASSERT_NE(clk().PllVcoFreq[KEST_PLL_CORTEX], 0.0f);
  // Drops the entry from the set-up call, so the empty check below covers the zero request alone.
  // That request must take the power-down call and not the programming sequence.
  fake_rct::programmed.clear();
  EXPECT_EQ(KestRTSL_PllSetFreq(KEST_PLL_CORTEX, 0), 0);
  EXPECT_TRUE(fake_rct::programmed.empty());
  EXPECT_EQ(fake_rct::powered_down, std::vector<std::uint8_t>{KEST_PLL_CORTEX});
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_CORTEX], 0u);
  // Unlike a readout of a powered-down PLL, which leaves the recorded VCO frequency alone, a
  // request of zero clears it.
  EXPECT_EQ(clk().PllVcoFreq[KEST_PLL_CORTEX], 0.0f);
}

TEST_F(Clocks, PrescalerDividesTheReferenceAndOtherFieldsAreKept) {
  // PowerDown must be cleared for the PLL to run again, while bit 6 (HaltVCO) and the 5 in
  // PllToutAsync must come through the new control word unchanged.
  regs(KEST_PLL_SENSOR).Ctrl.Data = kFractionalMode | kPowerDown | (1u << 6) | (5u << 8);
  regs(KEST_PLL_SENSOR).Prescaler.Bits.IntDivValue = 1;  // 12 MHz into the PLL
  KestRTSL_PllSetFreq(KEST_PLL_SENSOR, 50000000u);
  ASSERT_EQ(fake_rct::programmed.size(), 1u);
  const KEST_PLL_REGS_VAL_s& next = fake_rct::programmed[0].next;
  EXPECT_EQ(next.Ctrl.Bits.PowerDown, 0u);
  EXPECT_EQ(next.Ctrl.Bits.HaltVCO, 1u);
  EXPECT_EQ(next.Ctrl.Bits.PllToutAsync, 5u);
  EXPECT_EQ(next.Ctrl.Bits.Sout, 4u);
  EXPECT_EQ(next.Ctrl.Bits.IntProg, 62u);  // 150 MHz * 5 / 12 MHz = 62.5, nearest multiplier 63
  EXPECT_EQ(next.Prescaler.Bits.IntDivValue, 1u);
}

// The whole run's clock set-up from the registers as the loader left them.
TEST_F(Clocks, RunClockSetUpLeavesTheWorkedValues) {
  // 24 MHz * 20 = 480 MHz. The SD PLL is not programmed in this run; init reads it and records its
  // output.
  regs(KEST_PLL_SD).Ctrl.Data = fake_rct::ctrl(19, 0);
  KestRTSL_PllInit(kRef, nullptr);
  KestRTSL_PllSetCoreClk(216000000u);
  KestRTSL_PllSetIdspClk(264000000u);
  KestRTSL_PllSetCortexClk(504000000u);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_CORE], 432000000u);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_IDSP], 264000000u);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_CORTEX], 504000000u);
  EXPECT_EQ(clk().PllVcoFreq[KEST_PLL_IDSP], 792000000.0f);
  EXPECT_EQ(clk().PllOutFreq[KEST_PLL_SD], 480000000u);
  // Init itself must not program a PLL, so the three entries are the three setters in call order.
  ASSERT_EQ(fake_rct::programmed.size(), 3u);
  // 0x11 is 17, a multiplier of 18, and bit 20 is the lock flag. In the next word 0x20 is 32 and
  // the low digit of 0x12 is Sout 2: 24 MHz * 33 / 3 = 264 MHz.
  EXPECT_EQ(fake_rct::programmed[0].next.Ctrl.Data, 0x11100000u);
  EXPECT_EQ(fake_rct::programmed[1].next.Ctrl.Data, 0x20120000u);
  EXPECT_EQ(fake_rct::programmed[2].next.Ctrl.Data, 0x14100000u);
}

}  // namespace
