// Areas, addressing and the device files: boot partitions selected by PARTITION_ACCESS alone,
// boot write protection, address range and alignment errors (JEDEC card status types), and
// the persistent sparse device directory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_host.h"

namespace vboard::test {
namespace {

TEST(EmmcAreas, PartitionAccessAloneSelectsTheArea) {
  struct Case {
    std::uint8_t part_config;
    Area area;
  };
  // PARTITION_ACCESS is the low three bits of the byte. 0x39 & 7 is 1, 0x0A & 7 is 2 and 0x10 & 7
  // is 0, so the boot enable and boot acknowledge bits above them must not influence the choice of
  // area.
  const Case cases[] = {
      {0x00, Area::User},  {0x01, Area::Boot1}, {0x02, Area::Boot2},
      {0x39, Area::Boot1} /* boot enable: user area, access boot 1 */, {0x0A, Area::Boot2},
      {0x10, Area::User} /* boot enable: boot 2, access user */, {0x3A, Area::Boot2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.part_config));
    // A new device for each row is needed because sector 5 of the previous row's area would still
    // hold the pattern.
    Host h;
    h.to_tran(4);
    h.switch_byte(ext_csd::kPartitionConfig, c.part_config);
    ASSERT_EQ(h.status().value_or(0) & r1::kSwitchError, 0u);
    // This small device is byte addressed, so 5 * 512 is sector 5.
    auto acks = h.write(24, 5 * 512, {pattern(7)});
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(acks[0].crc_status_ok);
    // All three areas are inspected, past the card interface, so a write that lands in the right
    // area and also leaks into another one fails.
    for (Area a : {Area::User, Area::Boot1, Area::Boot2})
      EXPECT_EQ(h.sector(a, 5) == pattern(7), a == c.area) << static_cast<int>(a);
    // The read goes through the card again, which shows that reads follow the same access bits as
    // writes.
    auto back = h.read(17, 5 * 512, 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].data, pattern(7));
  }
}

TEST(EmmcAreas, BootWriteProtectionGivesWpViolation) {
  struct Case {
    std::uint8_t boot_wp;
    bool boot1_protected, boot2_protected;
  };
  const Case cases[] = {
      {0x00, false, false},
      {0x01, true, true},    // power-on protection, both areas
      {0x04, true, true},    // permanent protection, both areas
      {0x81, true, false},   // per area: power-on for area 1
      {0x83, false, true},   // per area: power-on for area 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.boot_wp));
    Host h;
    h.to_tran(4);
    h.switch_byte(ext_csd::kBootWp, c.boot_wp);
    ASSERT_EQ(h.status().value_or(0) & r1::kSwitchError, 0u);
    // The status byte has two bits for each boot area, the lower pair for area 1: 1 means power-on
    // and 2 permanent protection, shifted left by two for area 2. So 0x01 gives 1 | 4 = 5, 0x04
    // gives 2 | 8 = 10, 0x81 gives 1 and 0x83 gives 4.
    EXPECT_EQ(h.ext_csd()[ext_csd::kBootWpStatus],
              (c.boot1_protected ? (c.boot_wp & 0x04 ? 2 : 1) : 0) | (c.boot2_protected ? (c.boot_wp & 0x04 ? 8 : 4) : 0));
    // Access 0 is the user area, which boot protection must leave writable in every row.
    for (std::uint8_t access : {0, 1, 2}) {
      h.switch_byte(ext_csd::kPartitionConfig, access);
      bool prot = (access == 1 && c.boot1_protected) || (access == 2 && c.boot2_protected);
      Resp r;
      auto acks = h.write(25, 9 * 512, {pattern(access)}, &r);
      EXPECT_EQ((r.payload & r1::kWpViolation) != 0, prot) << int{access};  // in this response
      // A refused write opens no data phase, so the card takes no block from the host.
      EXPECT_EQ(r.data == DataPhase::Write, !prot);
      Area a = access == 0 ? Area::User : access == 1 ? Area::Boot1 : Area::Boot2;
      // CMD25 without a block count stays open until CMD12. A refused one never left the transfer
      // state, so the stop is sent only after an accepted write, and both paths must meet in Tran
      // below.
      if (!prot) h.cmd(12, 0);
      EXPECT_EQ(h.sector(a, 9) == pattern(access), !prot);
      EXPECT_EQ(h.card->state(), CardState::Tran);
      // Reads are never protected.
      EXPECT_EQ(h.read(17, 9 * 512, 1).size(), 1u);
    }
  }
}

TEST(EmmcAddressing, RangeAndAlignmentErrors) {
  // Byte-addressed 4 MiB device with 256 KiB boot partitions (512 sectors).
  struct Case {
    const char* what;
    unsigned access;
    unsigned index;
    std::uint32_t arg;
    std::uint32_t r1_error;  // in the command's own response
    bool data;
  };
  // The user area has 8192 sectors, so byte address 8191 * 512 is its last sector and 8192 * 512
  // the first one outside. For a boot area the limit is 512 sectors, which shows that the range
  // check uses the selected area and not the user capacity. The arguments 100 and 513 are no
  // multiples of 512 and lie well in range, so only the alignment error may appear.
  const Case cases[] = {
      {"last user sector", 0, 17, 8191 * 512, 0, true},
      {"first sector beyond the user area", 0, 17, 8192 * 512, r1::kOutOfRange, false},
      {"far beyond", 0, 18, 0xFFFFFE00, r1::kOutOfRange, false},
      {"write beyond", 0, 24, 8192 * 512, r1::kOutOfRange, false},
      {"last boot sector", 1, 17, 511 * 512, 0, true},
      {"beyond boot 2", 2, 25, 512 * 512, r1::kOutOfRange, false},
      {"misaligned byte address", 0, 17, 100, r1::kAddressMisalign, false},
      {"misaligned write", 0, 25, 512 + 1, r1::kAddressMisalign, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    h.to_tran(4);
    h.switch_byte(ext_csd::kPartitionConfig, static_cast<std::uint8_t>(c.access));
    Resp r = h.cmd(c.index, c.arg);
    // The error does not silence the card: it answers, and the flag travels in that answer.
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.payload & (r1::kOutOfRange | r1::kAddressMisalign), c.r1_error);
    EXPECT_EQ(r.data != DataPhase::None, c.data);
    if (!c.data) {
      EXPECT_EQ(h.card->state(), CardState::Tran);
      EXPECT_FALSE(h.card->read_block(h.bus, h.clock.now()).present);  // the host sees a data timeout
      // R-type: reported once, in that response only.
      EXPECT_EQ(h.status().value_or(0) & (r1::kOutOfRange | r1::kAddressMisalign), 0u);
    }
  }
}

TEST(EmmcAddressing, RunsPastTheEndStopThereAndReportInTheStopResponse) {
  struct Case {
    bool write;
    unsigned blocks;      // asked by the host
    unsigned delivered;   // before the end
    bool knob;
    bool oor_in_cmd12;
  };
  // Two sectors are left from 8190 on, so a request for four gets two. A request for exactly two
  // is no error unless the knob is set, and the third row pins that variant: both blocks arrive
  // intact and the stop response still carries the flag.
  const Case cases[] = {
      {false, 4, 2, false, true},  {false, 2, 2, false, false}, {false, 2, 2, true, true},
      {true, 4, 2, false, true},   {true, 2, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.write) + " " + std::to_string(c.blocks) + " " + std::to_string(c.knob));
    EmmcOptions o;
    // The option has to be set before the host is built, as the options are handed over in its
    // constructor.
    o.out_of_range_after_last_read = c.knob;
    Host h(small_geometry(), o);
    h.to_tran(4);
    const std::uint32_t start = 8190 * 512;
    unsigned good = 0;
    if (c.write) {
      std::vector<std::vector<std::uint8_t>> blocks;
      // Each block has its own pattern. If the surplus blocks of the four-block write overwrote
      // the last sector, 8191 would not hold pattern(1) below.
      for (unsigned i = 0; i < c.blocks; ++i) blocks.push_back(pattern(static_cast<std::uint8_t>(i)));
      auto acks = h.write(25, start, blocks);
      // A block counts only with both a status token and a positive CRC status, so the blocks sent
      // past the end add nothing to the sum.
      for (const auto& a : acks) good += a.token && a.crc_status_ok;
      EXPECT_EQ(h.sector(Area::User, 8190), pattern(0));
      EXPECT_EQ(h.sector(Area::User, 8191), pattern(1));
    } else {
      auto got = h.read(18, start, c.blocks);
      for (const auto& b : got) good += b.present && b.crc_ok;
    }
    EXPECT_EQ(good, c.delivered);
    // The start address was valid, so the command's own response could not carry the error; the
    // stop is the first response after the end was reached.
    Resp stop = h.cmd(12, 0);
    ASSERT_TRUE(stop.present);
    EXPECT_EQ((stop.payload & r1::kOutOfRange) != 0, c.oor_in_cmd12);
    // The flag is cleared once the stop has reported it.
    EXPECT_EQ(h.status().value_or(0) & r1::kOutOfRange, 0u);
  }
}

TEST(EmmcAddressing, SectorModeTakesSectorNumbers) {
  // The device has 8388608 sectors, which is 4 GiB; JEDEC devices above 2 GiB take sector numbers
  // instead of byte addresses.
  Host h(big_geometry());
  h.to_tran(8);
  EXPECT_TRUE(h.card->sector_mode());
  // The argument is not multiplied by 512. Taken as a byte address, 16384 would mean sector 32,
  // and the two checks of the storage below would fail.
  auto acks = h.write(25, 16384, {pattern(1), pattern(2)});
  ASSERT_EQ(acks.size(), 2u);
  h.cmd(12, 0);
  EXPECT_EQ(h.sector(Area::User, 16384), pattern(1));
  EXPECT_EQ(h.sector(Area::User, 16385), pattern(2));
  // Any sector number is aligned; the last one is 8388607.
  EXPECT_EQ(h.cmd(17, 8388607).payload & r1::kOutOfRange, 0u);
  // Fetching the block ends the transfer started by CMD17, so the next command finds the card
  // ready for it.
  EXPECT_TRUE(h.card->read_block(h.bus, h.clock.now()).present);
  EXPECT_NE(h.cmd(17, 8388608).payload & r1::kOutOfRange, 0u);
}

TEST(EmmcAreas, APowerCycleLosesOnlyTheBlockStillProgramming) {
  Host h;
  h.to_tran(4);
  h.write(24, 0, {pattern(1)});
  // With waiting on, the host would let the clock run past the end of programming and there would
  // be nothing left to lose. It is switched off only now, so the first write has completed.
  h.wait_busy = false;
  h.cmd(24, 512);
  Ticks at = h.clock.now();
  WriteAck a = h.card->write_block(pattern(2), h.bus, at);
  // One tick before the end is the last moment at which the block still counts as programming.
  h.clock.advance_to(a.busy_until - 1);
  h.card->power_cycle();
  // Time runs on after the power cycle to show that the pending block is dropped and does not
  // complete later.
  h.clock.advance(kTicksPerSecond);
  EXPECT_EQ(h.sector(Area::User, 0), pattern(1));
  // The interrupted sector reads as the fill, with no trace of pattern(2).
  EXPECT_EQ(h.sector(Area::User, 1), std::vector<std::uint8_t>(512, 0xFF));
  EXPECT_EQ(h.card->state(), CardState::Idle);
  EXPECT_FALSE(h.card->dat0_busy());
}

// --- device directory ---

struct TempDir {
  std::string root;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/vb-emmc-XXXXXX";
    root = ::mkdtemp(tmpl) ? tmpl : "";
  }
  // The tests declare their TempDir before the storage and the host. Reverse destruction order
  // then closes the device before its directory is deleted.
  ~TempDir() { std::filesystem::remove_all(root); }
  // Only the root is created here; dev does not exist yet, which lets open_directory show that it
  // creates a device.
  std::string dev() const { return root + "/dev"; }
};

// An empty optional leaves that property unstated, so an existing directory is not checked against
// it. The defaults describe 8192 sectors, 4 MiB, with boot areas of 2 * 128 KiB.
EmmcDeviceRequest request(const std::string& dir, std::optional<std::uint64_t> sectors = 8192,
                          std::optional<unsigned> mult = 2, std::optional<std::uint8_t> fill = std::nullopt) {
  EmmcDeviceRequest r;
  r.directory = dir;
  r.user_sectors = sectors;
  r.boot_size_mult = mult;
  r.fill = fill;
  return r;
}

TEST(EmmcMedia, InMemoryKeepsEveryWrittenSectorAndReadsTheRestAsTheFill) {
  // A full-size device: the first and last sectors of every area, zeros over data and over
  // fresh sectors (which then read as zeros, not as the fill), and a sector written twice.
  for (std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
    SCOPED_TRACE(static_cast<int>(fill));
    EmmcGeometry g;
    g.fill = fill;
    auto s = EmmcStorage::in_memory(g);
    const std::vector<std::uint8_t> zeros(512, 0);
    std::vector<std::uint8_t> b(512);
    const std::uint64_t last = g.user_sectors - 1, boot_last = g.boot_sectors() - 1;
    s->write(Area::User, 0, pattern(1).data());
    s->write(Area::User, last, pattern(2).data());
    s->write(Area::Boot2, boot_last, pattern(3).data());
    s->write(Area::User, 7, pattern(4).data());
    s->write(Area::User, 7, zeros.data());      // zeros over data
    // With a fill of 0xFF this sector must change from the fill to zeros, so an all-zero block
    // cannot be skipped as if it were empty.
    s->write(Area::User, 9, zeros.data());      // zeros on a fresh sector
    s->write(Area::Boot1, 0, pattern(5).data());
    s->write(Area::Boot1, 0, pattern(6).data());  // rewritten
    const struct {
      Area area;
      std::uint64_t lba;
      std::vector<std::uint8_t> want;
    } reads[] = {
        {Area::User, 0, pattern(1)},           {Area::User, last, pattern(2)},
        {Area::Boot2, boot_last, pattern(3)},  {Area::User, 7, zeros},
        {Area::User, 9, zeros},                {Area::Boot1, 0, pattern(6)},
        {Area::User, 8, std::vector<std::uint8_t>(512, fill)},
        {Area::Boot2, 0, std::vector<std::uint8_t>(512, fill)},
        {Area::User, last - 1, std::vector<std::uint8_t>(512, fill)},
    };
    for (const auto& r : reads) {
      s->read(r.area, r.lba, b.data());
      EXPECT_EQ(b, r.want) << "area " << static_cast<int>(r.area) << " sector " << r.lba;
    }
    // An extent maps its first sector to the sector after its last. Sectors 7 and 9 stay separate
    // because 8 was never written, and the second write to 7 adds no extent.
    std::map<std::uint64_t, std::uint64_t> want{{0, 1}, {7, 8}, {9, 10}, {last, last + 1}};
    EXPECT_EQ(s->extents(Area::User), want);
    // With a fill of 0x00, sectors 8 and 9 read the same, and only the written record tells them
    // apart.
    EXPECT_TRUE(s->written(Area::User, 9));
    EXPECT_FALSE(s->written(Area::User, 8));
  }
}

TEST(EmmcDevice, NewDirectoryIsSparseAndReadsTheFillByte) {
  for (std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0x00}, std::uint8_t{0x5C}}) {
    TempDir t;
    std::string err;
    auto s = EmmcStorage::open_directory(request(t.dev(), 1u << 20, 32, fill), &err);  // 512 MiB
    ASSERT_TRUE(s) << err;
    struct stat st {};
    ASSERT_EQ(::stat((t.dev() + "/user.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), (1ull << 20) * 512);
    // st_blocks counts units of 512 bytes, so less than 1 MiB of the 512 MiB may be allocated. The
    // fill byte therefore cannot be stored in the image, even for 0x5C, and has to be supplied
    // when an unwritten sector is read.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1ull << 20);  // sparse
    ASSERT_EQ(::stat((t.dev() + "/boot2.img").c_str(), &st), 0);
    // Each unit of the boot size multiplier is 128 KiB, so 32 makes 4 MiB.
    EXPECT_EQ(st.st_size, 32 * 128 * 1024);
    std::vector<std::uint8_t> b(512);
    s->read(Area::Boot1, 100, b.data());
    EXPECT_EQ(b, std::vector<std::uint8_t>(512, fill));
    // The erased-memory indication follows the fill.
    Host h(std::move(s));
    h.to_tran(1);
    // The register can only state erased bits as ones or zeros, so 0x5C is reported as 0 just like
    // 0x00.
    EXPECT_EQ(h.ext_csd()[ext_csd::kErasedMemCont], fill == 0xFF ? 1 : 0);
  }
}

TEST(EmmcDevice, WrittenSectorsPersistAndExtentsMerge) {
  TempDir t;
  std::string err;
  {
    auto s = EmmcStorage::open_directory(request(t.dev()), &err);
    ASSERT_TRUE(s) << err;
    Host h(std::move(s));
    h.to_tran(4);
    // Sectors 10 to 12 are written in one run and 13 by a separate command, yet the record must
    // show them as the single extent 10 to 14, end excluded.
    h.write(25, 10 * 512, {pattern(1), pattern(2), pattern(3)});
    h.cmd(12, 0);
    h.write(24, 13 * 512, {pattern(4)});
    // The data equals the fill, but the sector still counts as written and gets its extent 20 to
    // 21.
    h.write(24, 20 * 512, {std::vector<std::uint8_t>(512, 0xFF)});
    h.switch_byte(ext_csd::kPartitionConfig, 1);
    h.write(24, 0, {pattern(5)});
  }
  // The block above has closed the host and with it the storage, so this sees only what reached
  // the directory. Capacity and boot size are left out and come from the stored record.
  auto s = EmmcStorage::open_directory(request(t.dev(), std::nullopt, std::nullopt), &err);
  ASSERT_TRUE(s) << err;
  std::map<std::uint64_t, std::uint64_t> want_user{{10, 14}, {20, 21}}, want_boot{{0, 1}};
  EXPECT_EQ(s->extents(Area::User), want_user);
  EXPECT_EQ(s->extents(Area::Boot1), want_boot);
  EXPECT_TRUE(s->extents(Area::Boot2).empty());
  std::vector<std::uint8_t> b(512);
  s->read(Area::User, 12, b.data());
  EXPECT_EQ(b, pattern(3));
  s->read(Area::User, 13, b.data());
  EXPECT_EQ(b, pattern(4));
  s->read(Area::Boot1, 0, b.data());
  EXPECT_EQ(b, pattern(5));
  // 14 is the excluded end of the extent, so it was never written and reads as the fill.
  s->read(Area::User, 14, b.data());
  EXPECT_EQ(b, std::vector<std::uint8_t>(512, 0xFF));
}

TEST(EmmcDevice, TheRecordFollowsProgrammingAndIsCompleteOnClose) {
  TempDir t;
  std::string err;
  // Opening the directory a second time, while the first storage is still in use, shows what is on
  // disk at that moment and not what the first one holds in memory.
  auto reopen_extents = [&] {
    auto o = EmmcStorage::open_directory(request(t.dev()), &err);
    EXPECT_TRUE(o) << err;
    return o ? o->extents(Area::User) : std::map<std::uint64_t, std::uint64_t>{};
  };
  {
    auto s = EmmcStorage::open_directory(request(t.dev()), &err);
    ASSERT_TRUE(s) << err;
    Host h(std::move(s));
    h.to_tran(4);
    h.write(24, 100 * 512, {pattern(1)});
    // A new extent is on disk as soon as its programming ends.
    EXPECT_EQ(reopen_extents(), (std::map<std::uint64_t, std::uint64_t>{{100, 101}}));
    // Each of these 199 writes extends the extent by one sector, up to an end of 300.
    for (unsigned i = 1; i < 200; ++i) h.write(24, (100 + i) * 512, {pattern(static_cast<std::uint8_t>(i))});
    auto mid = reopen_extents();
    ASSERT_EQ(mid.size(), 1u);
    // 199 is 3 * 64 + 7, so at least 192 of the extensions must be recorded: 101 + 192 = 293,
    // against 300 in the running device.
    EXPECT_GE(mid.at(100), 101u + 192);  // growth lags by fewer than 64 writes
  }
  // Closing the device writes out the remaining growth, so the end is now exact.
  EXPECT_EQ(reopen_extents(), (std::map<std::uint64_t, std::uint64_t>{{100, 300}}));
}

TEST(EmmcDevice, MismatchedDirectoriesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    EmmcDeviceRequest (*req)(const std::string&);
    const char* expect;
  };
  // The first three rows damage nothing and ask for a different device; the others damage the
  // directory and repeat the request it was created with.
  const Case cases[] = {
      {"capacity differs", [](const std::string&) {}, [](const std::string& d) { return request(d, 16384); },
       "capacity"},
      {"boot size differs", [](const std::string&) {}, [](const std::string& d) { return request(d, 8192, 4); },
       "boot size"},
      {"fill differs", [](const std::string&) {}, [](const std::string& d) { return request(d, 8192, 2, 0); },
       "fill"},
      {"image truncated", [](const std::string& d) { std::filesystem::resize_file(d + "/user.img", 4096); },
       [](const std::string& d) { return request(d); }, "size"},
      {"image missing", [](const std::string& d) { std::filesystem::remove(d + "/boot1.img"); },
       [](const std::string& d) { return request(d); }, "boot1.img"},
      {"record damaged", [](const std::string& d) { std::ofstream(d + "/device.json") << "{\"format\": 3"; },
       [](const std::string& d) { return request(d); }, "not valid"},
      {"extent outside the area",
       [](const std::string& d) {
         std::ifstream in(d + "/device.json");
         std::stringstream s;
         s << in.rdbuf();
         std::string j = s.str();
         // The 10 characters replaced are exactly the text searched for, so this depends on the
         // spacing the record is written with. The new extent starts inside the 8192 sectors and
         // ends at 9000, outside them.
         j.replace(j.find("\"user\": []"), 10, "\"user\": [[8000, 9000]]");
         std::ofstream(d + "/device.json") << j;
       },
       [](const std::string& d) { return request(d); }, "outside"},
      {"images without a record", [](const std::string& d) { std::filesystem::remove(d + "/device.json"); },
       [](const std::string& d) { return request(d); }, "without device.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::string err;
    // The storage returned here is a temporary that is gone at the end of the statement, so the
    // damage is done to a closed device.
    ASSERT_TRUE(EmmcStorage::open_directory(request(t.dev()), &err)) << err;
    c.damage(t.dev());
    // Clearing makes sure that the message checked below comes from the second open.
    err.clear();
    EXPECT_FALSE(EmmcStorage::open_directory(c.req(t.dev()), &err));
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
  }
  // Geometries the registers cannot state.
  for (auto g : {small_geometry(0), small_geometry(1ull << 32), small_geometry(8192, 256)}) {
    // Zero sectors make no device, 2^32 does not fit the 32-bit sector count, and a multiplier of
    // 256 does not fit its one byte.
    EXPECT_FALSE(g.check().empty());
    TempDir t;
    std::string err;
    // The same geometry is refused through open_directory too, so a caller need not run check()
    // first.
    EXPECT_FALSE(EmmcStorage::open_directory(request(t.dev(), g.user_sectors, g.boot_size_mult), &err));
    EXPECT_FALSE(err.empty());
  }
  // These are the largest values the two registers can hold, one below the refused ones.
  EXPECT_TRUE(small_geometry(0xFFFFFFFFull, 255).check().empty());
  TempDir t;
  std::string err;
  auto req = request(t.dev());
  // The directory does not exist yet, and without permission to create it the open must fail.
  req.create = false;
  EXPECT_FALSE(EmmcStorage::open_directory(req, &err));
  std::ofstream(t.root + "/file") << "x";
  EXPECT_FALSE(EmmcStorage::open_directory(request(t.root + "/file"), &err));
  EXPECT_NE(err.find("not a directory"), std::string::npos);
}

// --- command log ---

std::string scripted_run() {
  // The rule has no count, so it hits the first CMD17 only, which is the one read of this script.
  Host h(small_geometry(), {}, "cmd=17 data-crc");
  h.to_tran(4);
  h.read(17, 0, 1);
  h.write(25, 512, {pattern(1), pattern(2)});
  h.cmd(12, 0);
  // The log is expected to show this switch as refused, with HS_TIMING staying at 0, which gives
  // the test a rejected switch to look for.
  h.switch_byte(ext_csd::kHsTiming, 2);
  h.card->power_cycle();
  std::ostringstream o;
  h.card->log().write_jsonl(o);
  return o.str();
}

TEST(EmmcLog, RecordsCommandsSwitchesAndPowerEventsIdentically) {
  // Two separate runs must give the same bytes, so the log may hold simulated time but nothing
  // that varies between runs, such as the wall clock.
  std::string a = scripted_run(), b = scripted_run();
  EXPECT_EQ(a, b);
  std::vector<std::string> lines;
  std::istringstream in(a);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Returns the first line that contains the text, or an empty string. The last return spells out
  // std::string because both returns of the lambda must deduce the same type.
  auto find = [&](const std::string& needle) {
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return l;
    return std::string();
  };
  // The comma ends the number, so index 17 cannot be confused with a longer one such as 179.
  std::string rd = find("\"index\": 17,");
  EXPECT_NE(rd.find("\"area\": \"user\", \"sector\": 0, \"count\": 1, \"dir\": \"read\""), std::string::npos) << rd;
  EXPECT_NE(rd.find("\"faults\": [\"data-crc\"]"), std::string::npos) << rd;
  EXPECT_NE(rd.find("\"outcome\": \"data crc\""), std::string::npos) << rd;
  std::string wr = find("\"index\": 25,");
  // Byte address 512 is logged as sector 1, and the two blocks as a count, so the log does not
  // depend on the addressing mode.
  EXPECT_NE(wr.find("\"sector\": 1, \"count\": 2, \"dir\": \"write\""), std::string::npos) << wr;
  EXPECT_NE(find("\"type\": \"ext_csd\", \"index\": 185, \"old\": 0, \"new\": 0, \"accepted\": false"), "");
  EXPECT_NE(find("\"type\": \"power\", \"event\": \"power-cycle\""), "");
  // In this OCR value bit 31 is set, the card has finished powering up, and bit 30 is clear, which
  // announces byte addressing for the small device.
  EXPECT_NE(find("\"response\": \"R3 0x80FF8080\""), "");
  // rfind with position 0 tests for a prefix: the log must open with CMD0 at tick 0.
  EXPECT_EQ(lines.front().rfind("{\"t\": 0, \"type\": \"cmd\", \"index\": 0,", 0), 0u) << lines.front();
}

}  // namespace
}  // namespace vboard::test
