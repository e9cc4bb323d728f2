// The programmer image with the default set on a fresh 4 GiB device, with a card that refuses a
// bus width, loses the response of one status query, or reports an error found while
// programming: each run must end as a clean one does (console, result record, media), the card
// left at the bus width it took.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board_run.h"
#include "default_media.h"
#include "run_expectation.h"

namespace {

struct CleanRow {
  const char* name;
  std::string rule;
  std::string kind;    // the fault's kind, as the card's command log names it
  unsigned bus_width;  // data lines the card drives afterwards
};
void PrintTo(const CleanRow& r, std::ostream* os) { *os << r.name; }

class CardFaultRun : public boardrun::RunFixture, public ::testing::WithParamInterface<CleanRow> {};

TEST_P(CardFaultRun, EndsAsACleanRun) {
  const CleanRow& row = GetParam();
  const std::string dev = device("emmc");
  const boardrun::Outcome r = boardrun::run(dev, {row.rule});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.stop.reason, vboard::StopReason::End) << r.stop.text();
  EXPECT_TRUE(r.console == fwtest::default_run_console(set_.header, true)) << r.console.substr(0, 2000);
  ASSERT_TRUE(r.result.valid());
  EXPECT_EQ(std::vector<std::uint8_t>(r.result.raw.begin(), r.result.raw.end()), fwtest::default_run_result());
  EXPECT_EQ(vboard::exit_status(r.stop, r.result, r.violations.size(), false), vboard::kExitSuccess);
  boardrun::expect_no_unexpected_violation(r);
  EXPECT_EQ(r.ext_csd[vboard::ext_csd::kPartitionConfig], 0x10);
  EXPECT_EQ(r.ext_csd[vboard::ext_csd::kBootBusConditions], 0x0A);
  EXPECT_EQ(r.ext_csd[vboard::ext_csd::kHsTiming], 1);
  EXPECT_EQ(r.bus_width, row.bus_width);
  // The card's command log names each fault that acted.
  EXPECT_NE(r.commands.find("\"" + row.kind + "\""), std::string::npos) << "the fault fired";
  boardrun::Media media(dev);
  ASSERT_TRUE(media.ok()) << media.error();
  boardrun::expect_default_media(media, set_);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CardFaultRun,
    ::testing::Values(
        // A refused bus width fails that width's test: the next attempt takes the next narrower one.
        CleanRow{"EightBitWidthRefused", "cmd=6 cmd6-rejected index=183 value=2 count=always", "cmd6-rejected", 4},
        CleanRow{"EightAndFourBitWidthsRefused", "cmd=6 cmd6-rejected index=183 count=always", "cmd6-rejected", 1},
        // One lost status response at each switch's query (high speed, bus width, the two boot
        // configuration writes) and after the first write: asked again.
        CleanRow{"HighSpeedStatusLost", "cmd=13 nth=1 cmd-timeout", "cmd-timeout", 8},
        CleanRow{"BusWidthStatusLost", "cmd=13 nth=2 cmd-timeout", "cmd-timeout", 8},
        CleanRow{"PartitionConfigStatusLost", "cmd=13 nth=3 cmd-timeout", "cmd-timeout", 8},
        CleanRow{"BootBusStatusLost", "cmd=13 nth=4 cmd-timeout", "cmd-timeout", 8},
        CleanRow{"FirstWriteStatusLost", "cmd=13 nth=5 cmd-timeout", "cmd-timeout", 8},
        // An error the card finds while programming a single-block write: that write is sent again.
        CleanRow{"ErrorAfterProgramming", "cmd=24 r1-bits bits=0x00080000 when=next", "r1-bits", 8}),
    [](const ::testing::TestParamInfo<CleanRow>& p) { return std::string(p.param.name); });

}  // namespace
