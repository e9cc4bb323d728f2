/*
 * Builds the inputs of the programmer tests. Images are packed from seeded pseudo-random bodies,
 * laid out as one payload and copied into memory mapped at a low address; set_link_words then
 * receives that address and the placements. The mapping lives as long as its LowMem object.
 */
#include "test_support.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

namespace fwtest {

LowMem::LowMem(std::size_t size) : size_(size) {
  constexpr std::size_t kAlign = 0x10000;
  map_size_ = size + kAlign;
  map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (map_ == MAP_FAILED) {
    throw std::runtime_error("mmap below 4 GiB failed");
  }
  const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(map_);
  // Rounds up to the next 64 KiB boundary. This moves the start by at most 0xFFFF bytes, which the
  // additional kAlign bytes in the mapping make room for.
  data_ = reinterpret_cast<std::uint8_t*>((p + kAlign - 1) & ~(kAlign - 1));
}

LowMem::~LowMem() { munmap(map_, map_size_); }

Payload::Payload(const std::array<std::vector<std::uint8_t>, 9>& packed)
    : bytes(kest::fwimage::layout_payload(packed, &placed)), mem(bytes.size() + 0x10000) {
  if (!bytes.empty()) {
    std::memcpy(mem.data(), bytes.data(), bytes.size());
  }
  set_link_words(mem.addr(), placed);
}

std::vector<std::uint8_t> packed_image(std::uint32_t body_len, std::uint64_t seed, std::uint32_t ver_num,
                                       std::uint32_t ver_date, std::uint32_t mem_addr, std::uint32_t flag) {
  kest::fwimage::Fields f;
  f.ver_num = ver_num;
  f.ver_date = ver_date;
  f.mem_addr = mem_addr;
  f.flag = flag;
  return kest::fwimage::pack(kest::fwimage::pseudo_random(body_len, seed), f);
}

std::vector<std::uint8_t> fdt_body(std::uint32_t len, std::uint32_t version) {
  std::vector<std::uint8_t> body = kest::fwimage::pseudo_random(len, 77);
  const std::uint8_t magic[4] = {0xD0, 0x0D, 0xFE, 0xED};
  std::memcpy(body.data(), magic, 4);
  for (int i = 0; i < 4; i++) {
    // The version goes in at byte 20 with its highest byte first, as device trees are big-endian.
    body[20 + i] = static_cast<std::uint8_t>(version >> (24 - 8 * i));
  }
  return body;
}

}  // namespace fwtest
