// The programming run over small image sets: bring-up, the bootstrap's boot-configuration
// switch, the loop, the report, the result record and the final branch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KestMEMFWPROG.h"
#include "fake_platform.h"
#include "kest_console_capture.h"
#include "test_support.h"

namespace {

namespace fw = kest::fwimage;
using fake::Area;
using fake::OpKind;
using fwtest::le32;
using fwtest::put_le32;

const std::string kLogo = "\r\n" + std::string(64, '-') + "\r\n NAND Flash Programming Utility\r\n" + std::string(64, '-') + "\r\n";
// Built from kLogo, which must therefore stay defined above it: globals within one source file are
// initialised from top to bottom. Many checks below use the length of this text as the offset at
// which the run's own output begins.
const std::string kBanner = "\x1b[4l\r\n" + kLogo;
const std::string kReportHead = "\r\n------ Report ------\r\n";
const std::string kSuccess = "\r\n\t- Program Terminated: SUCCESS -\r\n";
const std::string kFail = "\r\n\t- Program Terminated: FAIL -\r\n";
const std::string kReenter = "\r\n\t- Re-enter USB Download Mode to Verify (addr 0x0) -\r\n";
const std::string kBootConfigFailed = "\r\n Set EMMC_BOOT_CONFIG failed \r\n";

// Pads the name to 26 columns, so "Bootstrap" is followed by 17 spaces before the colon. A longer
// name would push the colon to the right instead of being cut at 26.
std::string ReportLine(const char* name, bool ok) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "\r%-26s:\t", name);
  return std::string(buf) + (ok ? "success\n" : "FAILED!\n");
}

// How a run ended. The result means something only when branched is false; a run that ended in the
// branch carries a plain 0 there.
struct Outcome {
  bool branched;
  int result;
};

// A test places its images, runs the program and then examines the console, the device log and the
// result area. The payload stays a member because the link words point into its memory, so it has
// to live for as long as the program runs.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(0xFF); }
  void Place(const std::array<std::vector<std::uint8_t>, 9>& packed) {
    // The new payload is built, and the link words moved to it, before the previous one is
    // released. A test can therefore place images repeatedly.
    payload_ = std::make_unique<fwtest::Payload>(packed);
  }
  // In these tests the final branch arrives as an exception, which is how control gets back here.
  // An ordinary return from the main function means that the run gave up early.
  Outcome Run() {
    try {
      return {false, KestFWPROG_Main()};
    } catch (const fake::BranchedToZero&) {
      return {true, 0};
    }
  }
  // The default of 68 bytes is one record: the magic, one word for bad blocks and 15 flag words, 4
  // + 4 + 60.
  std::vector<std::uint8_t> ResultArea(std::size_t len = 68) {
    return std::vector<std::uint8_t>(fake::result_area(), fake::result_area() + len);
  }
  // Flag words start behind the first two words: id 0 is at byte 8 and id 14 at byte 64, the last
  // word of the record.
  std::uint32_t Flag(unsigned id) { return le32(ResultArea(), 8 + 4 * id); }
  std::unique_ptr<fwtest::Payload> payload_;
};

TEST_F(RunTest, NoImagesBringsUpReportsAndBranches) {
  // Nine empty vectors stand for a program with no image linked in.
  Place({});
  const Outcome o = Run();
  EXPECT_TRUE(o.branched);
  EXPECT_EQ(console_capture(), kBanner + kReportHead + kSuccess + kReenter);

  // Bring-up in order, with nothing printed before the console is set up.
  const std::vector<std::string> order = {
      "CacheInvalidateEntireDataCache", "PllInit(24000000,null)", "PllSetCoreClk(216000000)",
      "PllSetIdspClk(264000000)",       "PllSetCortexClk(504000000)", "GpioInit(GpioPinGrpConfig)",
      "I2sEnableFdma",                  "FioResetAll",              "FioExitRandomMode",
      "UartInit",                       "BootDeviceInit",           "BranchToZero",
  };
  const auto& calls = fake::calls();
  // The count has to match before the loop and the fixed indices 10 and 11 below may be used.
  ASSERT_EQ(calls.size(), order.size());
  for (std::size_t i = 0; i < order.size(); i++) {
    EXPECT_EQ(calls[i].what, order[i]);
    // Indices 0 to 9 run from the cache invalidation up to and including UartInit. None of them
    // may find text on the console yet.
    if (i <= 9) {
      EXPECT_EQ(calls[i].console_at, 0u) << order[i];
    }
  }
  EXPECT_EQ(calls[10].console_at, kBanner.size()) << "the card comes up after the banner";
  EXPECT_EQ(calls[11].console_at, console_capture().size()) << "the branch is the last act";

  // The record: its magic and 64 zero bytes; the rest of the result area untouched.
  std::vector<std::uint8_t> expect(68, 0);
  put_le32(expect, 0, 0xB0329AC3u);
  EXPECT_EQ(ResultArea(), expect);
  // The byte right behind the record still has the 0xA5 that the area held before the run, so the
  // program wrote exactly 68 bytes.
  EXPECT_EQ(fake::result_area()[68], 0xA5);
  EXPECT_TRUE(fake::device().log.empty());
}

TEST_F(RunTest, WithoutBootstrapTheBootConfigurationIsNotTouched) {
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kBld] = fwtest::packed_image(3000, 21);
  Place(packed);
  ASSERT_TRUE(Run().branched);
  EXPECT_TRUE(fake::device().ops(OpKind::BootConfig).empty());
  const std::string text = console_capture();
  const std::string expect_loop = "\r Bootloader code found in firmware!\n" +
                                  fwtest::header_dump(fw::parse_header(packed[fw::kBld])) +
                                  "\r\nProgram Bootloader to EMMC ...";
  // The comparison starts directly behind the banner, so any additional output before the
  // bootloader's line would fail it.
  EXPECT_EQ(text.substr(kBanner.size(), expect_loop.size()), expect_loop);
  EXPECT_EQ(text.find("Bootstrap"), std::string::npos);
  // A successful image has zero in the top byte, which leaves the flag word equal to the span of
  // the placed image.
  EXPECT_EQ(Flag(2), payload_->span(fw::kBld));
  EXPECT_NE(text.find(kReportHead + ReportLine("Bootloader", true) + kSuccess + kReenter), std::string::npos);
}

// The header dump shows each field by its own rule, before the header is examined: a header
// with a wrong magic is shown as well.
TEST_F(RunTest, HeaderDumpShowsEveryField) {
  struct Case {
    const char* name;
    std::uint32_t words[7];  // Crc32, VerNum, VerDate, ImgLen (left as packed), MemAddr, Flag, Magic
    std::string dump;
  };
  // Version splits into 8, 8 and 16 bits, date into 16, 8 and 8: 0x07E3041E has 0x07E3 = 2019, 4
  // and 0x1E = 30. Flag shows its lowest four bits only, so 0xFFFFFFF5 prints as 0x5 and
  // 0x01027400 as 0x0. Hexadecimal values have no leading zeros.
  const Case cases[] = {
      {"AllOnes",
       {0xDEADBEEFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFF5u, 0x12345678u},
       "\r\tCrc32  :\t0xdeadbeef\n\r\tVersion:\t255.255.65535\n\r\tVerDate:\t65535/255/255\n"
       "\r\tImgLen :\t3000\n\r\tMemAddr:\t0xffffffff\n\r\tFlag   :\t0x5\n\r\tMagic  :\t0x12345678\n"},
      {"Documented",
       {0x0000ABCDu, 0x01000000u, 0x07E3041Eu, 0, 0xA0001000u, 0x01027400u, 0xA324EB91u},
       "\r\tCrc32  :\t0xabcd\n\r\tVersion:\t1.0.0\n\r\tVerDate:\t2019/4/30\n"
       "\r\tImgLen :\t3000\n\r\tMemAddr:\t0xa0001000\n\r\tFlag   :\t0x0\n\r\tMagic  :\t0xa324eb91\n"},
      {"TopBits",
       {0u, 0x80000001u, 0x00010203u, 0, 0u, 0x0000000Au, 0u},
       "\r\tCrc32  :\t0x0\n\r\tVersion:\t128.0.1\n\r\tVerDate:\t1/2/3\n"
       "\r\tImgLen :\t3000\n\r\tMemAddr:\t0x0\n\r\tFlag   :\t0xa\n\r\tMagic  :\t0x0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs an empty console again, because the expected text is looked for at a fixed
    // offset behind the banner.
    SetUp();
    std::array<std::vector<std::uint8_t>, 9> packed{};
    packed[fw::kBld] = fwtest::packed_image(3000, 27);
    for (unsigned w = 0; w < 7; w++) {
      // Word 3, ImgLen, keeps its packed value, which is why each of the three dumps shows 3000.
      if (w != 3) {
        put_le32(packed[fw::kBld], 4 * w, c.words[w]);
      }
    }
    Place(packed);
    ASSERT_TRUE(Run().branched);
    const std::string expect = "\r Bootloader code found in firmware!\n" + c.dump + "\r\nProgram Bootloader to EMMC ...";
    EXPECT_EQ(console_capture().substr(kBanner.size(), expect.size()), expect);
  }
}

// The bootstrap is written to boot partition 2 between the two switches, with its table and
// meta record; the user area receives none of it.
TEST_F(RunTest, BootstrapGoesToBootPartitionTwo) {
  // The 2048 body bytes fill sectors 0 to 3 of the boot partition, the table follows at sector 4
  // and the meta record at sector 12, the same places as in the user area.
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kBst] = fwtest::packed_image(2048, 22);
  Place(packed);
  ASSERT_TRUE(Run().branched);

  const auto& log = fake::device().log;
  // At least one operation must lie between the two switches; otherwise the loop below would pass
  // without having checked anything.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front().kind, OpKind::BootConfig);
  EXPECT_EQ(log.front().sector, 16);
  // The two switches differ in this value alone: 2 before the bootstrap is written, 0 once it is
  // done.
  EXPECT_EQ(log.front().len, 2);
  EXPECT_EQ(log.front().bus_width, 10);
  EXPECT_EQ(log.back().kind, OpKind::BootConfig);
  EXPECT_EQ(log.back().sector, 16);
  EXPECT_EQ(log.back().len, 0);
  EXPECT_EQ(log.back().bus_width, 10);
  for (std::size_t i = 1; i + 1 < log.size(); i++) {
    EXPECT_EQ(log[i].area, Area::Boot2) << "operation " << i;
  }
  EXPECT_EQ(fake::device().sectors(Area::Boot2, 0, 2048), fw::body_of(packed[fw::kBst]));
  const auto table = fake::device().sectors(Area::Boot2, 4, 4096);
  // Entry 0 of the table takes over the first header word of the image, its Crc32.
  EXPECT_EQ(le32(table, 0), le32(packed[fw::kBst], 0));
  EXPECT_EQ(le32(table, 24), 0x8732DFE6u);
  EXPECT_EQ(le32(fake::device().sectors(Area::Boot2, 12, 2048), 600), 0x33219FBDu);
  // 8192 bytes are 16 sectors, enough to cover the places where body, table and meta record would
  // lie had they gone to the user area.
  EXPECT_EQ(fake::device().sectors(Area::User, 0, 8192), std::vector<std::uint8_t>(8192, 0xFF));

  // The zero top byte stands for success. The rest is the span of the placed image, 0x1100 = 4352
  // bytes, which is more than the body length of 2048.
  EXPECT_EQ(Flag(0), 0x00001100u);
  const std::string text = console_capture();
  const std::string head = "\r\n Bootstrap code found in firmware!\n" +
                           fwtest::header_dump(fw::parse_header(packed[fw::kBst]));
  EXPECT_EQ(text.substr(kBanner.size(), head.size()), head);
  EXPECT_EQ(log.front().console_at, kBanner.size() + head.size()) << "the switch follows the header dump";
  // The outcome line is 14 characters long, so this proves that it was the last thing printed
  // before the switch back.
  EXPECT_EQ(text.substr(log.back().console_at - 14, 14), "\r\nprogram ok\n\n");
}

TEST_F(RunTest, FailedBootstrapStillSwitchesBackAndTheLoopFollows) {
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kBst] = fwtest::packed_image(2048, 23);
  // The body begins behind a 256-byte header, so this flips one bit in body byte 5 and leaves the
  // header as packed.
  packed[fw::kBst][256 + 5] ^= 1;  // CRC mismatch
  packed[fw::kBld] = fwtest::packed_image(3000, 24);
  Place(packed);
  ASSERT_TRUE(Run().branched);
  const auto switches = fake::device().ops(OpKind::BootConfig);
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[1].len, 0);
  // The CRC failure -3 is stored without its sign: 3 << 24 combined with the span 0x1100.
  EXPECT_EQ(Flag(0), 0x03001100u);
  EXPECT_EQ(Flag(2), payload_->span(fw::kBld));
  const std::string text = console_capture();
  EXPECT_EQ(text.substr(switches[1].console_at - 9, 9), "\r\nfailed\n");
  EXPECT_NE(text.find(kReportHead + ReportLine("Bootstrap", false) + ReportLine("Bootloader", true) + kFail + kReenter),
            std::string::npos);
}

// Unlike a failed image, a failed switch ends the run with -6: no report, no result record and no
// branch. The bootloader is placed as well, to show that the loop is not reached in either case.
TEST_F(RunTest, FailedBootConfigurationEndsTheRunEarly) {
  struct Case {
    const char* name;
    int failing_call;  // 1 or 2
  };
  for (const Case& c : {Case{"First", 1}, Case{"Second", 2}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::array<std::vector<std::uint8_t>, 9> packed{};
    packed[fw::kBst] = fwtest::packed_image(1000, 25);
    packed[fw::kBld] = fwtest::packed_image(3000, 26);
    Place(packed);
    int calls = 0;
    // Counts the switches and fails just the chosen one, so the second case gets through the
    // bootstrap before it fails.
    fake::device().boot_config_result = [&](const fake::Op&) { return ++calls == c.failing_call ? -201 : 0; };
    const Outcome o = Run();
    EXPECT_FALSE(o.branched);
    EXPECT_EQ(o.result, -6);
    const std::string text = console_capture();
    // The text before the error shows how far the run came: the last line of the header dump when
    // the first switch fails, the bootstrap's success line when the second one does.
    const std::string tail = (c.failing_call == 2 ? "\r\nprogram ok\n\n" : "\tMagic  :\t0xa324eb90\n") + kBootConfigFailed;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(ResultArea(), std::vector<std::uint8_t>(68, 0xA5)) << "no record reaches the result area";
    EXPECT_EQ(fake::calls().back().what, "BootDeviceInit") << "no branch";
    for (const auto& op : fake::device().log) {
      if (op.kind != OpKind::BootConfig) {
        EXPECT_EQ(op.area, Area::Boot2) << "nothing reaches the user area";
      }
    }
    // Writes are missing exactly when the first switch failed; with the second, the bootstrap is
    // already in its boot partition.
    EXPECT_EQ(c.failing_call == 1, fake::device().ops(OpKind::Write).empty());
  }
}

// Each failure code lands in bits 31-24 of its partition's flag word above the span's low 24
// bits; the run goes on and the report marks the failures.
TEST_F(RunTest, FlagWordsCarryEachResult) {
  // Seven images, five of them damaged in one place each. The header words are changed at byte
  // offsets 4 (version), 8 (date), 12 (length) and 24 (magic), and byte 300 lies in the body.
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kBld] = fwtest::packed_image(3000, 31);
  packed[fw::kPba] = fwtest::packed_image(3000, 32);
  put_le32(packed[fw::kPba], 24, 0);  // magic: -1
  packed[fw::kSys] = fwtest::packed_image(3000, 33);
  put_le32(packed[fw::kSys], 4, 0);  // version: -4
  packed[fw::kDsp] = fwtest::packed_image(3000, 34);
  put_le32(packed[fw::kDsp], 8, 0);  // date: -5
  packed[fw::kRom] = fwtest::packed_image(3000, 35);
  packed[fw::kRom][300] ^= 0x80;  // CRC: -3
  packed[fw::kLnx] = fwtest::packed_image(3000, 36);
  put_le32(packed[fw::kLnx], 12, 0x10000);  // longer than its image: -2
  packed[fw::kRfs] = fwtest::packed_image(3000, 37);
  Place(packed);
  ASSERT_TRUE(Run().branched);

  struct Row {
    unsigned id;
    std::size_t slot;
    std::uint32_t code;
    const char* name;
  };
  const Row rows[] = {
      {2, fw::kBld, 0, "Bootloader"},      {3, fw::kPba, 1, "SD Firmware Update Code"},
      {4, fw::kSys, 4, "System Software"}, {5, fw::kDsp, 5, "DSP uCode"},
      {6, fw::kRom, 3, "System ROM Data"}, {7, fw::kLnx, 2, "Linux Kernel"},
      {8, fw::kRfs, 0, "Linux Root FS"},
  };
  std::string report = kReportHead;
  for (const Row& r : rows) {
    // The code is the result with its sign removed: a version failure of -4 gives 0x04000000 plus
    // the span.
    EXPECT_EQ(Flag(r.id), (r.code << 24) | payload_->span(r.slot)) << r.name;
    report += ReportLine(r.name, r.code == 0);
  }
  // The eight ids that got no image. Their words stay zero, and the report compared below has no
  // line for them.
  for (unsigned id : {0u, 1u, 9u, 10u, 11u, 12u, 13u, 14u}) {
    EXPECT_EQ(Flag(id), 0u) << id;
  }
  EXPECT_EQ(le32(ResultArea(), 4), 0u) << "no bad blocks";
  const std::string text = console_capture();
  // Taking the text from the end, by the summed lengths of the three parts, shows that the report
  // has exactly these lines in this order and that nothing follows the last message.
  EXPECT_EQ(text.substr(text.size() - report.size() - kFail.size() - kReenter.size()), report + kFail + kReenter);
  // Each partition's outcome line follows its attempt.
  std::size_t failed = 0;
  for (std::size_t at = text.find("\r\nfailed\n"); at != std::string::npos; at = text.find("\r\nfailed\n", at + 1)) {
    failed++;
  }
  EXPECT_EQ(failed, 5u);
}

// A device too small for the layout: one line with both counts after the bring-up, every image
// refused with -2 after its programming line, the boot configuration left alone, nothing read
// or written, the FAIL verdict and the record for the host tool.
TEST_F(RunTest, DeviceTooSmallForTheLayoutFailsEveryImageAndWritesNothing) {
  std::array<std::vector<std::uint8_t>, 9> packed{};
  packed[fw::kBst] = fwtest::packed_image(2048, 27);
  packed[fw::kBld] = fwtest::packed_image(3000, 28);
  packed[fw::kSys] = fwtest::packed_image(5000, 29);
  Place(packed);
  // One sector less than the layout needs, which pins the limit itself: 341507 sectors of 512
  // bytes against 341508.
  fake::device().capacity = 341507ull * 512;
  ASSERT_TRUE(Run().branched);

  EXPECT_TRUE(fake::device().log.empty());
  std::string want = kBanner + "\r\nEMMC too small: 341507 sectors, the partition layout needs 341508\r\n";
  // The bootstrap's line opens with a line feed as well, the other two with a carriage return
  // only. That is why the openings are spelled out here.
  const struct {
    const char* found;
    const char* name;
    std::size_t slot;
  } images[] = {{"\r\n Bootstrap", "Bootstrap", fw::kBst},
                {"\r Bootloader", "Bootloader", fw::kBld},
                {"\r System Software", "System Software", fw::kSys}};
  for (const auto& i : images) {
    want += std::string(i.found) + " code found in firmware!\n" + fwtest::header_dump(fw::parse_header(packed[i.slot])) +
            "\r\nProgram " + i.name + " to EMMC ...\r\nfailed\n";
  }
  want += kReportHead + ReportLine("Bootstrap", false) + ReportLine("Bootloader", false) +
          ReportLine("System Software", false) + kFail + kReenter;
  // The whole console text is compared, so the size message must appear once and not again for
  // each image.
  EXPECT_EQ(console_capture(), want);

  EXPECT_EQ(le32(ResultArea(), 0), 0xB0329AC3u);
  EXPECT_EQ(le32(ResultArea(), 4), 0u);
  for (unsigned id = 0; id < 15; id++) {
    const bool programmed = id == 0 || id == 2 || id == 4;
    const std::size_t slot = id == 0 ? fw::kBst : id == 2 ? fw::kBld : fw::kSys;
    // The refusal -2 appears as 2 in the top byte. For ids without an image the slot chosen above
    // is irrelevant, as the expected word is 0.
    EXPECT_EQ(Flag(id), programmed ? (0x02000000u | payload_->span(slot)) : 0u) << "id " << id;
  }
}

TEST_F(RunTest, OutcomeAndReportLines) {
  struct Case {
    int code;
    const char* line;
  };
  // The sign decides: 0 and the positive 1 both print the success line, a negative code the
  // failure line.
  for (const Case& c : {Case{0, "\r\nprogram ok\n\n"}, Case{1, "\r\nprogram ok\n\n"}, Case{-1, "\r\nfailed\n"},
                        Case{-6, "\r\nfailed\n"}}) {
    console_capture_clear();
    OutputFailure(c.code);
    EXPECT_EQ(console_capture(), c.line) << c.code;
  }
  struct ReportCase {
    std::uint32_t flag;
    bool ok;
  };
  // Only the top eight bits of a flag word count as failure. 0x00FFFFFF, the largest span that
  // fits, is still a success, while 0x01000000 and 0x80000000 are failures.
  for (const ReportCase& c : {ReportCase{0x00FFFFFFu, true}, ReportCase{0x01000000u, false},
                              ReportCase{0x80000000u, false}, ReportCase{0u, true}}) {
    console_capture_clear();
    OutputReport("Linux Hibernation Image", c.flag);
    EXPECT_EQ(console_capture(), ReportLine("Linux Hibernation Image", c.ok)) << std::hex << c.flag;
  }
}

}  // namespace
