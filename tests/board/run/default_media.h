// The default image set, and what a clean run of it leaves on a 4 GiB device, checked in the
// device files: every body in its partition, the device tree, both partition tables, the meta
// record in both areas, the zeroed hibernation partition, and no other sector written.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board_run.h"
#include "fwimage.h"

namespace boardrun {

struct ImageSet {
  std::array<std::vector<std::uint8_t>, 9> packed;
  std::array<kest::fwimage::Header, 9> header;
};
// The packed sample set the image embeds.
ImageSet default_images();

// What a run may leave otherwise than a clean one: partitions whose programming failed (their
// table entry stays empty; with `bodies_written` false their body is not checked).
struct MediaDeviations {
  std::set<unsigned> failed_ids;
  bool bodies_written = true;
  bool hibernation_erased = true;
  std::uint32_t device_sectors = 8388608;                             // for the meta record
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extra_writes;  // [first, end) also written
  // The reserved bytes of either partition table may read erased (0xFF) where a clean run leaves
  // zeros: the board lost power while the table was written, and the next run, finding the table
  // well-formed, wrote those bytes back as it read them.
  bool table_reserved_may_be_erased = false;
};

// The written extents a clean run leaves in an area.
std::map<std::uint64_t, std::uint64_t> default_writes(const ImageSet& set, vboard::Area area);

// Adds a test failure for every difference from the media of a clean run.
void expect_default_media(const Media& media, const ImageSet& set, const MediaDeviations& dev = {});

// Adds a test failure for every violation the board recorded beyond the one the board's
// documentation gives for the programmer's own sequence (at any clock) and those in `also`.
void expect_no_unexpected_violation(const Outcome& r, const std::vector<std::string>& also = {});

// A clean end of a run of the default set: the console whole (with the sanitising lines of a
// fresh device or without them; unchecked when check_console is false), the result record, no board violation beyond
// the expected ones, and the card's boot configuration and bus mode.
void expect_clean_end(const Outcome& r, const ImageSet& set, bool fresh_device, bool check_console = true);

// A test of the real image: skipped until the target build has linked it; a scratch directory
// for device directories, removed afterwards.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string device(const std::string& name) const { return (root_ / name).string(); }
  ImageSet set_;
  std::filesystem::path root_;
};

}  // namespace boardrun
