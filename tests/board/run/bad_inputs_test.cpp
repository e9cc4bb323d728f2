// The programmer image with bad inputs: embedded images with a broken header or body, too long
// for their partition or their span, left out; and devices that hold garbage or a stale meta
// record, or are byte-addressed. Each run ends where the rules say, with the result
// codes and console lines they give, and nothing of a refused image reaches the media.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "board_run.h"
#include "default_media.h"
#include "run_expectation.h"

namespace {

namespace fw = kest::fwimage;
using vboard::Area;

// Changes to the loaded image, made in guest memory before the run starts, and kept in the
// expected image set too (the header dump shows what the image holds).
class Patch {
 public:
  Patch(vboard::Machine& m, boardrun::ImageSet& set) : m_(m), set_(set) {}
  std::uint32_t word_address(std::size_t slot, const char* which) const {
    return m_.find_symbol(std::string(which) + "_" + fw::kImageNames[slot] + "_image")->address;
  }
  std::uint32_t begin(std::size_t slot) const { return m_.read_u32(word_address(slot, "begin")); }
  std::uint32_t end(std::size_t slot) const { return m_.read_u32(word_address(slot, "end")); }
  // A header word, by its offset in the header.
  void header_word(std::size_t slot, unsigned offset, std::uint32_t value) {
    m_.write_u32(begin(slot) + offset, value);
    fwtest::put_le32(set_.packed[slot], offset, value);
    set_.header[slot] = fw::parse_header(set_.packed[slot]);
  }
  void body_xor(std::size_t slot, unsigned offset, std::uint8_t x) {
    const std::uint32_t at = begin(slot) + 256 + offset;
    std::uint8_t b = m_.read_bytes(at, 1)[0] ^ x;
    m_.write(at, &b, 1);
    set_.packed[slot][256 + offset] ^= x;
  }
  // The image table's words of a slot, pointed elsewhere.
  void link(std::size_t slot, std::uint32_t begin_address, std::uint32_t end_address) {
    m_.write_u32(word_address(slot, "begin"), begin_address);
    m_.write_u32(word_address(slot, "end"), end_address);
  }
  void use_image_of(std::size_t slot, std::size_t other) {
    link(slot, begin(other), end(other));
    set_.packed[slot] = set_.packed[other];
    set_.header[slot] = set_.header[other];
  }

 private:
  vboard::Machine& m_;
  boardrun::ImageSet& set_;
};

std::string Crc8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08x", v);
  return buf;
}

struct Refusal {
  unsigned id;
  int code;          // the partition programmer's result
  std::string text;  // after "Program ... to EMMC ..."
};

struct BadInputRow {
  const char* name;
  // Changes the loaded image or the media; gives the refusals the run must show.
  std::function<std::vector<Refusal>(Patch&, vboard::Board&, const boardrun::ImageSet&)> prepare;
  std::vector<unsigned> absent = {};  // ids left out of the image table
  std::uint64_t capacity = 0;         // 0: 4 GiB
  bool check_console = true;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extra_writes = {};
  std::vector<std::string> console_has = {};
};

void PrintTo(const BadInputRow& r, std::ostream* os) { *os << r.name; }

const std::string kCrcOk = "\r\nverifying image crc ... Done\n";

// A meta record of this system at sector 12 with the hibernation range given, its CRC right or
// not.
void StoreMeta(vboard::Board& b, std::uint32_t start, std::uint32_t count, bool good_crc) {
  std::vector<std::uint8_t> m = fwtest::expected_meta();
  fwtest::put_le32(m, 40 * 9, start);
  fwtest::put_le32(m, 40 * 9 + 4, count);
  fwtest::put_le32(m, 904, 0);
  fwtest::put_le32(m, 904, fwtest::crc32_bitwise(m.data(), 948) ^ (good_crc ? 0u : 1u));
  for (unsigned s = 0; s < 4; s++) {
    b.card()->storage().write(Area::User, 12 + s, m.data() + 512 * s);
  }
}

class BadInputs : public boardrun::RunFixture, public ::testing::WithParamInterface<BadInputRow> {};

TEST_P(BadInputs, RefusedAndUntouched) {
  const BadInputRow& row = GetParam();
  boardrun::ImageSet expected = set_;
  std::vector<Refusal> refused;
  std::array<std::uint32_t, 9> spans{};
  boardrun::RunOptions opt;
  if (row.capacity != 0) {
    opt.capacity = row.capacity;
  }
  opt.prepare = [&](vboard::Board& b) {
    Patch p(b.machine(), expected);
    refused = row.prepare(p, b, set_);
    for (std::size_t slot = 0; slot < 9; slot++) {
      spans[slot] = p.end(slot) - p.begin(slot);
    }
  };
  const std::string dev = device("emmc");
  const boardrun::Outcome r = boardrun::run(dev, opt);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.stop.reason, vboard::StopReason::End) << r.stop.text();
  boardrun::expect_no_unexpected_violation(r);
  for (const std::string& text : row.console_has) {
    EXPECT_NE(r.console.find(text), std::string::npos) << "console lacks " << testing::PrintToString(text);
  }

  fwtest::RunShape shape;
  shape.absent = row.absent;
  for (const Refusal& f : refused) {
    shape.refused.emplace_back(f.id, f.text);
  }
  if (row.check_console) {
    const std::string want = fwtest::run_console(expected.header, shape);
    EXPECT_TRUE(r.console == want) << "console " << testing::PrintToString(r.console);
  }

  // The result record: the span's low 24 bits and the result's magnitude for each image, 0 for
  // the ids left out.
  ASSERT_TRUE(r.result.valid());
  std::set<unsigned> failed;
  for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
    std::uint32_t flag = spans[p.slot] & 0xFFFFFFu;
    for (const Refusal& f : refused) {
      if (f.id == p.id) {
        flag |= static_cast<std::uint32_t>(-f.code) << 24;
        failed.insert(p.id);
      }
    }
    bool absent = false;
    for (unsigned a : row.absent) {
      absent = absent || a == p.id;
    }
    EXPECT_EQ(r.result.flags[p.id], absent ? 0u : flag) << "id " << p.id;
  }
  EXPECT_EQ(r.result.failed(), !refused.empty());
  if (std::find(row.absent.begin(), row.absent.end(), 0u) != row.absent.end()) {
    // Without a bootstrap the boot configuration is not touched.
    EXPECT_EQ(r.ext_csd[vboard::ext_csd::kPartitionConfig], 0);
    EXPECT_EQ(r.ext_csd[vboard::ext_csd::kBootBusConditions], 0);
  }

  boardrun::Media media(dev);
  ASSERT_TRUE(media.ok()) << media.error();
  boardrun::MediaDeviations d;
  d.failed_ids = failed;
  d.failed_ids.insert(row.absent.begin(), row.absent.end());
  d.bodies_written = false;
  d.device_sectors = static_cast<std::uint32_t>((row.capacity != 0 ? row.capacity : 4294967296ull) / 512);
  d.extra_writes = row.extra_writes;
  boardrun::expect_default_media(media, set_, d);
  if (std::find(row.absent.begin(), row.absent.end(), 0u) != row.absent.end()) {
    EXPECT_TRUE(media.extents(Area::Boot2).empty());
  }
  // Nothing of a refused or absent image on the media.
  for (unsigned id : d.failed_ids) {
    const Area area = id == 0 ? Area::Boot2 : Area::User;
    const std::uint64_t first = fwtest::kLayout4GiB[id].start;
    const std::uint64_t end = first + fwtest::kLayout4GiB[id].count - (id == 7 ? 128 : 0);
    for (const auto& [a, b] : media.extents(area)) {
      EXPECT_TRUE(b <= first || a >= end) << "id " << id << ": sectors " << a << " to " << b - 1 << " written";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadInputs,
    ::testing::Values(
        BadInputRow{"WrongMagic",
                    [](Patch& p, vboard::Board&, const boardrun::ImageSet&) {
                      p.header_word(fw::kBld, 24, 0xA324EB91u);
                      return std::vector<Refusal>{{2, -1, "\r\nwrong magic!"}};
                    }},
        BadInputRow{"VersionZero",
                    [](Patch& p, vboard::Board&, const boardrun::ImageSet&) {
                      p.header_word(fw::kBld, 4, 0);
                      return std::vector<Refusal>{{2, -4, "\r\ninvalid version!"}};
                    }},
        BadInputRow{"DateZero",
                    [](Patch& p, vboard::Board&, const boardrun::ImageSet&) {
                      p.header_word(fw::kPba, 8, 0);
                      return std::vector<Refusal>{{3, -5, "\r\ninvalid date!"}};
                    }},
        BadInputRow{"WrongBodyCrc",
                    [](Patch& p, vboard::Board&, const boardrun::ImageSet& s) {
                      p.body_xor(fw::kSys, 1000, 0x40);
                      std::vector<std::uint8_t> body(s.packed[fw::kSys].begin() + 256,
                                                     s.packed[fw::kSys].begin() + 256 + s.header[fw::kSys].img_len);
                      body[1000] ^= 0x40;
                      return std::vector<Refusal>{
                          {4, -3,
                           "\r\nverifying image crc ..." + Crc8(fwtest::crc32_bitwise(body.data(), body.size())) +
                               " != " + Crc8(s.header[fw::kSys].crc32) + " failed!"}};
                    }},
        BadInputRow{"ImgLenPastItsSpan",
                    [](Patch& p, vboard::Board&, const boardrun::ImageSet&) {
                      p.header_word(fw::kDsp, 12, p.end(fw::kDsp) - p.begin(fw::kDsp) - 256 + 1);
                      return std::vector<Refusal>{{5, -2, "DSP uCode length is bigger than image size"}};
                    }},
        // The root file system's image in the boot loader's place: 40 MiB for 256 KiB.
        BadInputRow{"BodyLargerThanItsPartition",
                    [](Patch& p, vboard::Board&, const boardrun::ImageSet&) {
                      p.use_image_of(fw::kBld, fw::kRfs);
                      return std::vector<Refusal>{
                          {2, -2, kCrcOk + "Bootloader length is bigger than partition size"}};
                    }},
        // A device tree of 129 sectors: the kernel is refused before anything is written.
        BadInputRow{"DeviceTreePast128Sectors",
                    [](Patch& p, vboard::Board&, const boardrun::ImageSet&) {
                      const std::uint32_t begin = p.begin(fw::kDtb);
                      p.header_word(fw::kDtb, 12, 65537);
                      p.link(fw::kDtb, begin, begin + 256 + 65544);
                      return std::vector<Refusal>{
                          {7, -2, kCrcOk + "\r\nDTB found in firmware!DTB length is bigger than 128 sectors"}};
                    }},
        BadInputRow{"ImagesLeftOut",
                    [](Patch& p, vboard::Board&, const boardrun::ImageSet&) {
                      p.link(fw::kDsp, p.begin(fw::kDsp), p.begin(fw::kDsp));
                      p.link(fw::kRom, p.begin(fw::kRom), p.begin(fw::kRom));
                      return std::vector<Refusal>{};
                    },
                    {5, 6}},
        BadInputRow{"NoBootstrap",
                    [](Patch& p, vboard::Board&, const boardrun::ImageSet&) {
                      p.link(fw::kBst, p.begin(fw::kBst), p.begin(fw::kBst));
                      return std::vector<Refusal>{};
                    },
                    {0}},
        // Media side. A table of garbage: sanitised whole at the first update.
        BadInputRow{"GarbageTable",
                    [](Patch&, vboard::Board& b, const boardrun::ImageSet&) {
                      const std::vector<std::uint8_t> junk = fw::pseudo_random(4096, 5);
                      for (unsigned s = 0; s < 8; s++) {
                        b.card()->storage().write(Area::User, 4 + s, junk.data() + 512 * s);
                      }
                      return std::vector<Refusal>{};
                    }},
        // Without a good write before the system software, its hibernation erase reads the meta
        // record the device held: one with a bad CRC is not trusted (the computed layout's range
        // is zeroed, not the record's); a valid one of another layout is followed.
        BadInputRow{"MetaWithBadCrc",
                    [](Patch& p, vboard::Board& b, const boardrun::ImageSet&) {
                      p.link(fw::kBld, p.begin(fw::kBld), p.begin(fw::kBld));
                      p.link(fw::kPba, p.begin(fw::kPba), p.begin(fw::kPba));
                      StoreMeta(b, 300000, 1000, false);
                      return std::vector<Refusal>{};
                    },
                    {2, 3}},
        BadInputRow{"StaleMetaOfAnotherLayout",
                    [](Patch& p, vboard::Board& b, const boardrun::ImageSet&) {
                      p.link(fw::kBld, p.begin(fw::kBld), p.begin(fw::kBld));
                      p.link(fw::kPba, p.begin(fw::kPba), p.begin(fw::kPba));
                      StoreMeta(b, 300000, 1000, true);
                      return std::vector<Refusal>{};
                    },
                    {2, 3}, 0, true, {{300000, 301000}}},
        // 2 GiB: the card addresses bytes and states its size in the CSD; the run is the same,
        // the media layout its own.
        BadInputRow{"ByteAddressedTwoGiB", [](Patch&, vboard::Board&, const boardrun::ImageSet&) {
                      return std::vector<Refusal>{};
                    },
                    {}, 2147483648ull}),
    [](const ::testing::TestParamInfo<BadInputRow>& param_info) { return std::string(param_info.param.name); });

}  // namespace
