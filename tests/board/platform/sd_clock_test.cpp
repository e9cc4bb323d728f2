// The SD host's clock source in the programmer image on the board: every change of the SD48
// post-divider happens with the host's SD clock stopped, in the clean boot-device
// initialisation and in the re-initialisations that follow failed transfers (a command that
// never completes, a data error that outlasts the retries).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../boot_device_start.h"
#include "board_image.h"
#include "vboard/emmc.h"
#include "vboard/soc_rct.h"

namespace kest::board {
namespace {

constexpr char kRule[] = "base clock changed under a running SD clock";

std::size_t source_violations(vboard::Machine& m) {
  std::size_t n = 0;
  for (const auto& v : m.violations().list()) n += v.rule.find(kRule) != std::string::npos;
  return n;
}

std::size_t card_commands(vboard::Board& b, unsigned index) {
  std::size_t n = 0;
  for (const auto& e : b.card()->log().entries())
    n += e.type == vboard::CardLogEntry::Type::Command && e.index == index;
  return n;
}

TEST(SdClockSource, EveryDividerChangeHasTheSdClockStopped) {
  struct Case {
    const char* what;
    bool write;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"write whose command never completes", true, {"cmd=25 nth=1 cmd-timeout"}},
      {"read whose data fail every retry", false, {"cmd=18 data-crc block=1 count=3"}},
      {"write failing for good (every try, every re-initialisation)", true, {"cmd=25 cmd-timeout count=always"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vboard::Board b;
    vboard::Machine& m = b.machine();
    std::uint32_t host = 0;
    ASSERT_TRUE(kest_board_start::to_boot_device_init(m, target_file("kest_fwprog.elf"), &host));
    vboard::Budgets budget;
    budget.wall_seconds = 60;
    ASSERT_TRUE(m.call("KestNonOS_BootDeviceInit", {}, budget).ok);
    EXPECT_EQ(source_violations(m), 0u) << "in the clean initialisation";
    const std::size_t divider_writes = b.rct()->writes_to(vboard::Rct::kCgSd48).size();
    ASSERT_GT(divider_writes, 0u);
    const std::size_t resets = card_commands(b, 0);

    std::vector<int> ids;
    for (const auto& f : c.faults) {
      std::string err;
      auto id = m.faults().add(f, &err);
      ASSERT_TRUE(id) << f << ": " << err;
      ids.push_back(*id);
    }
    constexpr std::uint32_t kSectors = 8;
    const std::uint32_t buf = m.alloc(kSectors * 512, 32);
    const auto r = m.call(c.write ? "EmmcWriteSector" : "EmmcReadSector", {20000u, buf, kSectors * 512}, budget);
    ASSERT_TRUE(r.ok) << r.error << "\n" << r.stop.text();
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_GT(m.faults().fired(ids[i]), 0) << c.faults[i];
    EXPECT_GT(card_commands(b, 0), resets) << "the card was initialised again";
    EXPECT_GT(b.rct()->writes_to(vboard::Rct::kCgSd48).size(), divider_writes) << "the source changed again";
    EXPECT_EQ(source_violations(m), 0u);
  }
}

}  // namespace
}  // namespace kest::board
