// The programmer image with the default sample set on a fresh 4 GiB device, checked byte for
// byte against what the run must leave: the console whole, the result record, the card's boot
// configuration and bus mode, no board violation, the media (default_media.h), the device tree
// and the root file system as the tools read them. A second run on the programmed device
// reports success and leaves the same media.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "board_run.h"
#include "default_media.h"
#include "run_expectation.h"

namespace {

namespace fs = std::filesystem;
namespace fw = kest::fwimage;
using vboard::Area;

int Shell(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void WriteFile(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class DefaultRun : public boardrun::RunFixture {};

TEST_F(DefaultRun, ProgramsAFreshDeviceAndAgainTheProgrammedOne) {
  const std::string dev = device("emmc");
  const boardrun::Outcome first = boardrun::run(dev);
  boardrun::expect_clean_end(first, set_, true);
  if (HasFatalFailure()) {
    return;
  }

  std::vector<std::uint8_t> after_first;
  std::map<std::uint64_t, std::uint64_t> user_first, boot2_first;
  {
    boardrun::Media media(dev);
    ASSERT_TRUE(media.ok()) << media.error();
    boardrun::expect_default_media(media, set_);

    // The device tree and the root file system as the tools read them.
    const fs::path dtb = root_ / "dtb.bin";
    WriteFile(dtb, media.bytes(Area::User, fwtest::kDtbSector4GiB, 128 * 512));
    EXPECT_EQ(Shell(std::string(KEST_DTC) + " -q -I dtb -O dts -o /dev/null " + dtb.string()), 0);
    const fs::path rfs = root_ / "rfs.img";
    WriteFile(rfs, media.bytes(Area::User, fwtest::kLayout4GiB[8].start, std::size_t{122880} * 512));
    EXPECT_EQ(Shell(std::string(KEST_E2FSCK) + " -fn " + rfs.string() + " >/dev/null 2>&1"), 0);
    fs::remove(rfs);

    after_first = media.written_contents();
    user_first = media.extents(Area::User);
    boot2_first = media.extents(Area::Boot2);
  }

  // A second run on the programmed device: success, and the media as the first run left it.
  const boardrun::Outcome second = boardrun::run(dev);
  boardrun::expect_clean_end(second, set_, false);
  boardrun::Media again(dev);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.extents(Area::User), user_first);
  EXPECT_EQ(again.extents(Area::Boot2), boot2_first);
  EXPECT_TRUE(again.written_contents() == after_first);
}

}  // namespace
