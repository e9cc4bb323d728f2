// The default sample set of the host build: the nine packed files, their headers, and the
// device tree and root file system bodies as real formats.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fwimage.h"

namespace {

namespace fw = kest::fwimage;

// Reads the file from disk on each call. The index follows kImageNames, so tables used beside it,
// such as the lengths below, must keep that order.
std::vector<std::uint8_t> sample(std::size_t i) {
  return fw::read_file(std::string(KEST_FWIMAGE_DIR) + "/" + fw::kImageNames[i] + ".fw");
}

// Device tree fields are big-endian. The top byte is widened first because a promoted int can't
// hold a value such as 0xD0 << 24; at() throws on a short body instead of reading past it.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t off) {
  return static_cast<std::uint32_t>(b.at(off)) << 24 | b.at(off + 1) << 16 | b.at(off + 2) << 8 | b.at(off + 3);
}
// Ext4 superblock fields are little-endian, hence the opposite byte order.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t off) {
  return b.at(off) | b.at(off + 1) << 8 | b.at(off + 2) << 16 | static_cast<std::uint32_t>(b.at(off + 3)) << 24;
}

// Gives the command's exit status, or -1 if the shell did not exit normally or could not be
// started, so comparing with 0 covers each of these failures.
int run(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Owns a directory for one test and deletes it at scope end, also when an ASSERT returns early.
// Tag and process id keep concurrent test processes apart.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag)
      : path_(std::filesystem::temp_directory_path() / ("kest_" + tag + "_" + std::to_string(::getpid()))) {
    // A run that died may have left a directory under the same process id; its files must not mix
    // with new ones.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& n) const { return (path_ / n).string(); }

 private:
  std::filesystem::path path_;
};

TEST(SampleSet, HeadersAreValidWithTheDefaultLengths) {
  // Body lengths without the 256-byte header: 0x2DE0 is the 11744 and 0x2800000 the 41943040 that
  // the tests below expect.
  const std::uint32_t lens[fw::kImageCount] = {0x800,    0x13F44,  0x102740, 0x56D400, 0x4D7000,
                                               0x363000, 0x4E3430, 0x2DE0,   0x2800000};
  std::set<std::uint32_t> crcs;
  for (std::size_t i = 0; i < fw::kImageCount; ++i) {
    SCOPED_TRACE(fw::kImageNames[i]);
    const auto f = sample(i);
    const fw::Header h = fw::parse_header(f);
    EXPECT_EQ(h.img_len, lens[i]);
    EXPECT_EQ(f.size(), 256u + h.img_len);
    EXPECT_EQ(h.magic, fw::kMagic);
    EXPECT_NE(h.ver_num, 0u);
    EXPECT_NE(h.ver_date, 0u);
    // The date is packed as year, month, day from the top: 0x07E3041E gives month 4, day 30.
    const std::uint32_t month = h.ver_date >> 8 & 0xFF, day = h.ver_date & 0xFF;
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31) << std::hex << h.ver_date;
    EXPECT_EQ(h.crc32, fw::crc32(fw::body_of(f)));
    // The header's fields take the first 28 bytes; the rest, up to the body at 256, must be zero.
    EXPECT_TRUE(std::all_of(f.begin() + 28, f.begin() + 256, [](std::uint8_t b) { return b == 0; }))
        << "reserved words";
    crcs.insert(h.crc32);
  }
  EXPECT_EQ(crcs.size(), fw::kImageCount) << "bodies are distinct";
  // One image carries flag bits above bit 3, which the header dump does not show.
  EXPECT_EQ(fw::parse_header(sample(fw::kPba)).flag, 0x01027400u);
}

TEST(SampleSet, DeviceTreeIsAVersion17BlobOfTheWholeBody) {
  const auto body = fw::body_of(sample(fw::kDtb));
  ASSERT_EQ(body.size(), 11744u);
  EXPECT_EQ(be32(body, 0), 0xD00DFEEDu);   // magic
  EXPECT_EQ(be32(body, 4), 11744u);        // totalsize
  EXPECT_EQ(be32(body, 20), 17u);          // version
  EXPECT_EQ(be32(body, 24), 16u);          // last compatible version
  const std::uint32_t off_struct = be32(body, 8), off_strings = be32(body, 12);
  const std::uint32_t size_strings = be32(body, 32), size_struct = be32(body, 36);
  EXPECT_LE(off_struct + size_struct, body.size());
  EXPECT_LE(off_strings + size_strings, body.size());
  EXPECT_EQ(be32(body, off_struct), 1u) << "structure starts with the root node";
  // The structure size includes its closing token, so that token is the block's last word.
  EXPECT_EQ(be32(body, off_struct + size_struct - 4), 9u) << "structure ends with FDT_END";

  // And dtc reads it back.
  ScratchDir dir("dtb");
  fw::write_file(dir / "s.dtb", body);
  EXPECT_EQ(run(std::string(KEST_DTC) + " -q -I dtb -O dts -o " + (dir / "s.dts") + " " + (dir / "s.dtb")), 0);
}

TEST(SampleSet, RootFileSystemIsAConsistentExt4ImageOfTheWholeBody) {
  const auto body = fw::body_of(sample(fw::kRfs));
  ASSERT_EQ(body.size(), 41943040u);
  const std::size_t sb = 1024;
  EXPECT_EQ(body[sb + 56] | body[sb + 57] << 8, 0xEF53) << "superblock magic";
  // The field is a shift count: 0 means 1024-byte blocks, 2 means 4096.
  const std::uint32_t block_size = 1024u << le32(body, sb + 24);
  // Widened to 64 bits so that a wrapped product can't match.
  EXPECT_EQ(static_cast<std::uint64_t>(le32(body, sb + 4)) * block_size, 41943040u) << "blocks fill the body";
  EXPECT_TRUE(le32(body, sb + 92) & 0x4) << "has a journal";
  EXPECT_TRUE(le32(body, sb + 96) & 0x40) << "uses extents";

  ScratchDir dir("rfs");
  fw::write_file(dir / "rfs.img", body);
  // -f checks even a file system marked clean, and -n keeps the image unmodified.
  EXPECT_EQ(run(std::string(KEST_E2FSCK) + " -fn " + (dir / "rfs.img") + " >/dev/null 2>&1"), 0);
}

TEST(SampleSet, RootFileSystemIsReproducible) {
  // Owners, times and identifiers come from the recipe, not from the build machine or clock.
  ScratchDir dir("rfs_again");
  std::filesystem::create_directories(dir / "work");
  ASSERT_EQ(run("sh " KEST_SAMPLES_SRC "/make_rootfs.sh " KEST_MKE2FS " " KEST_DEBUGFS " 41943040 " +
                (dir / "work") + " " + (dir / "rfs.img")),
            0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 40 MiB vectors.
  EXPECT_TRUE(fw::read_file(dir / "rfs.img") == fw::body_of(sample(fw::kRfs)));
}

}  // namespace
