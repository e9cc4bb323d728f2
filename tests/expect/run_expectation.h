// What a programming run must leave, built from the rules of each line and record rather than
// from the firmware's code: the console of a whole run, the partition table and meta record,
// the result record, and the helpers they are made of (an independent CRC-32, little-endian
// words, the layout on a 4 GiB device, the progress lines and the header dump). The host tests
// of the run and the tests of the real image on the board share it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fwimage.h"

namespace fwtest {

// Bitwise CRC-32 (IEEE 802.3), written independently of the firmware's table.
std::uint32_t crc32_bitwise(const std::uint8_t* data, std::size_t len);

// Little-endian word at an offset of a byte vector, read and stored.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t offset);
void put_le32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);

// The magic of a well-formed partition-table entry and of a valid parameter block.
inline constexpr std::uint32_t kPtbMagic = 0x8732DFE6u;

// Name and range of every partition, by id, with the configured sizes on a 4 GiB device.
struct PartRange {
  const char* name;
  std::uint32_t start, count;
};
extern const PartRange kLayout4GiB[15];

// The progress lines the verified block write prints for a body of len bytes over a range that
// covers it.
std::string progress_lines(std::uint32_t len);

// The seven header lines of the dump, as the standard snprintf formats them.
std::string header_dump(const kest::fwimage::Header& h);

// Partition id and payload slot of every image of the default set with a partition of its own,
// in run order, with its flag word after a success (the low 24 bits of its span).
struct Programmed {
  unsigned id;
  std::size_t slot;
  std::uint32_t flag;
};
extern const Programmed kDefaultRunOrder[8];

// The first sector of the device tree: the last 128 sectors of the kernel partition.
inline constexpr std::uint32_t kDtbSector4GiB = 109572 + 20480 - 128;

// What a run of the default set meets: a fresh device (the first table update in boot
// partition 2 and in the user area finds no table and sanitises) or one a run has programmed
// (both tables well-formed); images left out of the program image; images refused by a check,
// with the text the check prints after "Program ... to EMMC ..." (nothing of them is written).
struct RunShape {
  bool fresh_device = true;
  std::vector<unsigned> absent;
  std::vector<std::pair<unsigned, std::string>> refused;
};

// The console of a whole run, from the first byte to the closing line.
std::string run_console(const std::array<kest::fwimage::Header, 9>& header, const RunShape& shape);
inline std::string default_run_console(const std::array<kest::fwimage::Header, 9>& header, bool fresh_device) {
  RunShape shape;
  shape.fresh_device = fresh_device;
  return run_console(header, shape);
}

// The layout with the configured sizes on a device of that many sectors: the firmware
// partitions as on 4 GiB, the media partitions stacked down from the last sector and Storage1
// filling the gap.
std::array<PartRange, 15> layout_for(std::uint32_t device_sectors);

// The meta record on a device of that many sectors (default 4 GiB).
std::vector<std::uint8_t> expected_meta(std::uint32_t device_sectors = 8388608);
inline std::vector<std::uint8_t> expected_meta_4gib() { return expected_meta(); }

// A partition table in which entries 0 to 9 are well-formed and the given ones hold their
// image's header, with a valid empty parameter block.
std::vector<std::uint8_t> expected_table(const std::vector<std::pair<unsigned, kest::fwimage::Header>>& entries);

// The 68-byte result record after a successful run of the default set.
std::vector<std::uint8_t> default_run_result();

}  // namespace fwtest
