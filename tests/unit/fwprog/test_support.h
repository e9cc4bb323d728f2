// Helpers of the programmer's host tests: image memory below 4 GiB and packed images; the
// expected records and console text come from run_expectation.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fwimage.h"
#include "run_expectation.h"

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

// A packed image of a deterministic body.
std::vector<std::uint8_t> packed_image(std::uint32_t body_len, std::uint64_t seed,
                                       std::uint32_t ver_num = 0x01020003u, std::uint32_t ver_date = 0x07E3041Eu,
                                       std::uint32_t mem_addr = 0xA0001000u, std::uint32_t flag = 0x01027400u);

// A flattened device tree body of len bytes (at least 24) with the given version word.
std::vector<std::uint8_t> fdt_body(std::uint32_t len, std::uint32_t version);

}  // namespace fwtest
