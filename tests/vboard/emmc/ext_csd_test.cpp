// EXT_CSD access types and SWITCH access modes (JEDEC eMMC 4.5/5.0: SWITCH command, EXT_CSD
// register access types R, R/W, R/W/E, R/W/E_P, W/E_P, R/W/C_P), and which bytes live through
// CMD0, a power cycle and a process restart.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "test_host.h"

namespace vboard::test {
namespace {

// Packs the CMD6 argument: mode from bit 24, index from bit 16, value from bit 8, command set in
// the low bits. Mode 3, index 183, value 1 gives 0x03B70100. Nothing is masked, so a field that is
// too large would spill into its neighbour.
std::uint32_t switch_arg(unsigned mode, unsigned index, unsigned value, unsigned set = 0) {
  return (mode << 24) | (index << 16) | (value << 8) | set;
}

// Every row runs on a fresh card: an optional first write, the switch under test, two CMD13s for
// the error bit, and a CMD8 for the byte that resulted.
TEST(EmmcExtCsd, AccessTypesAndModes) {
  namespace x = ext_csd;
  struct Case {
    const char* what;
    unsigned index;
    std::uint8_t before;  // written first with mode 3 (0xFF: nothing written)
    unsigned mode;
    std::uint8_t value;
    bool accepted;
    std::uint8_t after;   // as CMD8 reads it
  };
  // Set bits ORs the value in, so 0x10 with 0x02 gives 0x12. Clear bits masks it out, so 0x12
  // without 0x10 gives 0x02. A refused row expects the old value. Two accepted rows read back
  // something other than the plain result: BUS_WIDTH is write-only and reads 0, and BOOT_WP keeps
  // its protection bit although clearing it raises no error.
  const Case cases[] = {
      {"HS_TIMING write byte", x::kHsTiming, 0xFF, 3, 1, true, 1},
      {"HS_TIMING HS200 beyond DEVICE_TYPE", x::kHsTiming, 0xFF, 3, 2, false, 0},
      {"HS_TIMING driver strength not offered", x::kHsTiming, 0xFF, 3, 0x11, false, 0},
      {"HS_TIMING set bits", x::kHsTiming, 0xFF, 1, 1, true, 1},
      {"HS_TIMING clear bits", x::kHsTiming, 1, 2, 1, true, 0},
      {"PARTITION_CONFIG set bits", x::kPartitionConfig, 0x10, 1, 0x02, true, 0x12},
      {"PARTITION_CONFIG clear bits", x::kPartitionConfig, 0x12, 2, 0x10, true, 0x02},
      {"PARTITION_CONFIG enable user area", x::kPartitionConfig, 0xFF, 3, 0x38, true, 0x38},
      {"PARTITION_CONFIG access RPMB (absent)", x::kPartitionConfig, 0xFF, 3, 0x03, false, 0},
      {"PARTITION_CONFIG access GP1 (absent)", x::kPartitionConfig, 0xFF, 3, 0x04, false, 0},
      {"PARTITION_CONFIG enable 3 (reserved)", x::kPartitionConfig, 0xFF, 3, 0x18, false, 0},
      {"BOOT_BUS_CONDITIONS", x::kBootBusConditions, 0xFF, 3, 0x0A, true, 0x0A},
      {"BOOT_BUS_CONDITIONS BOOT_MODE 3", x::kBootBusConditions, 0xFF, 3, 0x18, false, 0},
      {"BUS_WIDTH 4 (write-only)", x::kBusWidth, 0xFF, 3, 1, true, 0},
      {"BUS_WIDTH 4-bit DDR not offered", x::kBusWidth, 0xFF, 3, 5, false, 0},
      {"BOOT_WP power-on protection", x::kBootWp, 0xFF, 3, 0x01, true, 0x01},
      {"BOOT_WP cannot be cleared", x::kBootWp, 0x01, 2, 0x01, true, 0x01},
      {"BOOT_WP enable after its disable", x::kBootWp, 0x40, 1, 0x01, false, 0x40},
      {"DEVICE_TYPE read-only", x::kDeviceType, 0xFF, 3, 0x07, false, 0x03},
      {"SEC_COUNT read-only", x::kSecCount, 0xFF, 3, 0x00, false, 0x00 /* 8192 & 0xFF */},
      {"EXT_CSD_REV read-only", x::kExtCsdRev, 0xFF, 1, 0x80, false, 7},
      {"reserved byte", 100, 0xFF, 3, 0x01, false, 0},
      {"CMD_SET write byte 1 not offered", x::kCmdSet, 0xFF, 3, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    h.to_tran(4);
    // The preparing write must itself be accepted, or the row would test the switch from a wrong
    // starting value.
    if (c.before != 0xFF) {
      h.cmd(6, switch_arg(3, c.index, c.before));
      ASSERT_EQ(h.status().value_or(0) & r1::kSwitchError, 0u);
    }
    Resp r = h.cmd(6, switch_arg(c.mode, c.index, c.value));
    ASSERT_TRUE(r.present);
    // The card signals busy for a refused switch as well, so the host learns of the refusal only
    // from the next status.
    EXPECT_TRUE(r.busy);
    EXPECT_EQ(r.payload & r1::kSwitchError, 0u);  // X-type: not in the SWITCH's own response
    std::uint32_t st = h.status().value_or(0);
    EXPECT_EQ((st & r1::kSwitchError) != 0, !c.accepted);
    EXPECT_EQ(h.status().value_or(0) & r1::kSwitchError, 0u);  // cleared once reported
    // Keeps the host on the same number of lines as the card, as CMD8 below returns its data over
    // them.
    if (c.index == x::kBusWidth && c.accepted) h.bus.width = 4;
    EXPECT_EQ(h.ext_csd()[c.index], c.after);
  }
}

// PARTITION_ACCESS may name a boot area only when the device has boot areas (BOOT_SIZE_MULT 0:
// none); a refused switch leaves the user area selected.
TEST(EmmcExtCsd, PartitionAccessOnlyToBootAreasThatExist) {
  struct Case {
    unsigned boot_mult;
    std::uint8_t access;
    bool accepted;
  };
  // The last row shows that selecting the user area, access 0, is accepted on a device without
  // boot areas too.
  const Case cases[] = {{2, 1, true}, {2, 2, true}, {0, 1, false}, {0, 2, false}, {0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.boot_mult) + " / " + std::to_string(c.access));
    Host h(small_geometry(8192, c.boot_mult));
    h.to_tran(4);
    h.cmd(6, switch_arg(3, ext_csd::kPartitionConfig, c.access));
    EXPECT_EQ((h.status().value_or(0) & r1::kSwitchError) != 0, !c.accepted);
    // The cast relies on Area having the same numbers as the PARTITION_ACCESS field: 0 user, 1 and
    // 2 the boot areas.
    EXPECT_EQ(h.card->access_area(), c.accepted ? static_cast<Area>(c.access) : Area::User);
    EXPECT_EQ(h.ext_csd()[ext_csd::kPartitionConfig], c.accepted ? c.access : 0);
  }
}

// Mode 0 ignores index and value and takes the command set from the low bits. Set 0 is accepted
// and set 1 raises the switch error.
TEST(EmmcExtCsd, CommandSetModeOnlyForTheStandardSet) {
  Host h;
  h.to_tran(1);
  h.cmd(6, switch_arg(0, 0, 0, 0));
  EXPECT_EQ(h.status().value_or(0) & r1::kSwitchError, 0u);
  h.cmd(6, switch_arg(0, 0, 0, 1));
  EXPECT_NE(h.status().value_or(0) & r1::kSwitchError, 0u);
}

TEST(EmmcExtCsd, BusWidthSwitchChangesTheDataLines) {
  struct Case {
    std::uint8_t value;
    unsigned width;
  };
  // BUS_WIDTH values are codes, not line counts: 0, 1 and 2 stand for 1, 4 and 8 lines.
  const Case cases[] = {{0, 1}, {1, 4}, {2, 8}};
  for (const auto& c : cases) {
    Host h;
    h.to_tran(1);
    h.switch_byte(ext_csd::kBusWidth, c.value);
    EXPECT_EQ(h.card->bus_width(), c.width);
    h.storage->write(Area::User, 0, pattern(4).data());
    // Changes the host's side alone while the card keeps c.width. Of the three widths just the
    // matching one gives a good CRC and the right data.
    for (unsigned w : {1u, 4u, 8u}) {
      h.bus.width = w;
      auto b = h.read(17, 0, 1);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(b[0].crc_ok, w == c.width) << w;
      EXPECT_EQ(b[0].data == pattern(4), w == c.width) << w;
    }
    // A block written at another width arrives garbled: negative CRC status, nothing stored.
    for (unsigned w : {1u, 4u, 8u}) {
      h.bus.width = w;
      // Gives each width its own sector, 9, 12 or 16, so a block stored by one pass cannot be
      // mistaken for the result of another.
      const std::uint32_t lba = 8 + w;
      const auto data = pattern(static_cast<std::uint8_t>(w));
      auto a = h.write(24, lba * 512, {data});
      ASSERT_EQ(a.size(), 1u);
      // The card still answers a garbled block with a token. The refusal is in the CRC status, and
      // the card returns to Tran, ready for the next width.
      EXPECT_TRUE(a[0].token) << w;
      EXPECT_EQ(a[0].crc_status_ok, w == c.width) << w;
      EXPECT_EQ(h.sector(Area::User, lba) == data, w == c.width) << w;
      EXPECT_EQ(h.card->state(), CardState::Tran) << w;
    }
  }
}

// What each event keeps: E (retained) bytes survive everything, E_P bytes are lost on CMD0
// and power cycle, C_P bytes only on power cycle.
TEST(EmmcExtCsd, LifetimesAcrossCmd0PowerCycleAndRestart) {
  namespace x = ext_csd;
  enum class Event { Cmd0, PowerCycle, Restart };
  struct Case {
    Event ev;
    std::uint8_t part_config, boot_bus, boot_wp, hs_timing;
    unsigned width;
  };
  // PARTITION_CONFIG was 0x12 and comes back as 0x10 in every row: the boot selection in the upper
  // bits is retained, while the access bits fall back to the user area. BOOT_WP tells CMD0 from
  // the other two events, since it survives that one alone.
  const Case cases[] = {
      {Event::Cmd0, 0x10, 0x0A, 0x01, 0, 1},
      {Event::PowerCycle, 0x10, 0x0A, 0x00, 0, 1},
      {Event::Restart, 0x10, 0x0A, 0x00, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ev));
    // mkdtemp replaces the X's in place, so this has to be a writable array, and it is set up anew
    // for each case.
    char tmpl[] = "/tmp/vb-emmc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/dev";
    EmmcDeviceRequest req;
    req.directory = dir;
    req.user_sectors = 8192;
    req.boot_size_mult = 2;
    std::string err;
    auto st = EmmcStorage::open_directory(req, &err);
    ASSERT_TRUE(st) << err;
    // Held by pointer so that the restart case can destroy the whole host and build another one on
    // the same directory.
    auto h = std::make_unique<Host>(std::move(st));
    h->to_tran(1);
    h->switch_byte(x::kPartitionConfig, 0x12);  // boot from 2, access boot 2
    h->switch_byte(x::kBootBusConditions, 0x0A);
    h->switch_byte(x::kBootWp, 0x01);
    h->switch_byte(x::kHsTiming, 1);
    h->switch_byte(x::kBusWidth, 2);
    // The host must follow the switch to 8 lines before the next CMD8, or the data would arrive
    // garbled.
    h->bus.width = 8;
    auto before = h->ext_csd();
    ASSERT_EQ(before[x::kPartitionConfig], 0x12);
    ASSERT_EQ(h->card->access_area(), Area::Boot2);
    switch (c.ev) {
      case Event::Cmd0: h->cmd(0, 0); break;
      case Event::PowerCycle: h->card->power_cycle(); break;
      case Event::Restart: {
        // Drops the old host and its storage before the directory is opened again, as the end of a
        // process would.
        h.reset();
        // Passes no sizes this time: the geometry has to come from what the directory already
        // holds.
        auto again = EmmcStorage::open_directory({dir, std::nullopt, std::nullopt, std::nullopt, false}, &err);
        ASSERT_TRUE(again) << err;
        h = std::make_unique<Host>(std::move(again));
        break;
      }
    }
    // After each of the three events the card has to be identified again before CMD8 can be used.
    h->to_tran(1);
    auto after = h->ext_csd();
    EXPECT_EQ(after[x::kPartitionConfig], c.part_config);
    EXPECT_EQ(after[x::kBootBusConditions], c.boot_bus);
    EXPECT_EQ(after[x::kBootWp], c.boot_wp);
    EXPECT_EQ(after[x::kHsTiming], c.hs_timing);
    EXPECT_EQ(h->card->bus_width(), c.width);
    EXPECT_EQ(h->card->access_area(), Area::User);
    // The storage is released before its directory is deleted.
    h.reset();
    std::filesystem::remove_all(tmpl);
  }
}

// A retained byte is recorded when the switch's busy time ends, not when the command is accepted.
// The test looks at the record on both sides of that moment.
TEST(EmmcExtCsd, RetainedBytesReachTheDeviceRecordWhenTheBusyEnds) {
  char tmpl[] = "/tmp/vb-emmc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/dev";
  std::string err;
  EmmcDeviceRequest req;
  req.directory = dir;
  req.user_sectors = 8192;
  auto st = EmmcStorage::open_directory(req, &err);
  ASSERT_TRUE(st) << err;
  // The Host takes over ownership of the storage. This pointer stays valid for as long as h lives
  // and gives a view of the record that does not go through the card.
  EmmcStorage* raw = st.get();
  Host h(std::move(st));
  h.to_tran(1);
  // Has to be off before the switch, or the helper would wait out the busy time and the state
  // before its end could not be seen.
  h.wait_busy = false;
  h.switch_byte(ext_csd::kBootBusConditions, 0x0A);
  EXPECT_EQ(raw->retained().count(ext_csd::kBootBusConditions), 0u);
  // Moving the clock to the end of busy is enough to store the byte. No further command is sent.
  h.clock.advance_to(h.card->busy_until());
  ASSERT_EQ(raw->retained().count(ext_csd::kBootBusConditions), 1u);
  EXPECT_EQ(raw->retained().at(ext_csd::kBootBusConditions), 0x0A);
  // The record on disk already holds it: another process would see it now.
  auto other = EmmcStorage::open_directory({dir, std::nullopt, std::nullopt, std::nullopt, false}, &err);
  // Opened while the first storage is still in use, so the value can come only from the disk and
  // not from memory shared with the running card.
  ASSERT_TRUE(other) << err;
  EXPECT_EQ(other->retained().at(ext_csd::kBootBusConditions), 0x0A);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace vboard::test
