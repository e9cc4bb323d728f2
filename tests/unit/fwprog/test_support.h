// Helpers of the programmer's host tests: image memory below 4 GiB, packed images, an
// independent CRC-32 and the expected console text of the programmer's lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fwimage.h"

namespace fwtest {

// Memory in the low 2 GiB of the address space, 64 KiB aligned, so that a 32-bit address word
// holds a real pointer to it.
class LowMem {
 public:
  explicit LowMem(std::size_t size);
  ~LowMem();
  LowMem(const LowMem&) = delete;
  LowMem& operator=(const LowMem&) = delete;
  std::uint8_t* data() const { return data_; }
  std::uint32_t addr() const { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data_)); }
  std::size_t size() const { return size_; }

 private:
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A payload laid out like the program image's, copied to low memory, with the link-time words
// pointing into it.
struct Payload {
  explicit Payload(const std::array<std::vector<std::uint8_t>, 9>& packed);
  std::array<kest::fwimage::Placed, 9> placed{};
  std::vector<std::uint8_t> bytes;
  LowMem mem;
  std::uint32_t begin(std::size_t image) const { return mem.addr() + placed[image].begin; }
  std::uint32_t span(std::size_t image) const { return placed[image].end - placed[image].begin; }
};

void set_link_words(std::uint32_t base, const std::array<kest::fwimage::Placed, 9>& placed);

// Bitwise CRC-32 (IEEE 802.3), written independently of the firmware's table.
std::uint32_t crc32_bitwise(const std::uint8_t* data, std::size_t len);

// A packed image of a deterministic body.
std::vector<std::uint8_t> packed_image(std::uint32_t body_len, std::uint64_t seed,
                                       std::uint32_t ver_num = 0x01020003u, std::uint32_t ver_date = 0x07E3041Eu,
                                       std::uint32_t mem_addr = 0xA0001000u, std::uint32_t flag = 0x01027400u);

// A flattened device tree body of len bytes (at least 24) with the given version word.
std::vector<std::uint8_t> fdt_body(std::uint32_t len, std::uint32_t version);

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

}  // namespace fwtest
