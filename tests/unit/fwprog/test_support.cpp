#include "test_support.h"

#include <sys/mman.h>

#include <cstdio>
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

std::uint32_t crc32_bitwise(const std::uint8_t* data, std::size_t len) {
  if (len == 0) {
    return 0;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < len; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) {
      crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
  }
  return crc ^ 0xFFFFFFFFu;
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
    body[20 + i] = static_cast<std::uint8_t>(version >> (24 - 8 * i));
  }
  return body;
}

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes.at(offset)) | (static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8) |
         (static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16) |
         (static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24);
}

void put_le32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; i++) {
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

const PartRange kLayout4GiB[15] = {
    {"Bootstrap", 0, 4},
    {"Partition Table", 4, 512},
    {"Bootloader", 516, 512},
    {"SD Firmware Update Code", 1028, 4096},
    {"System Software", 5124, 65536},
    {"DSP uCode", 70660, 10240},
    {"System ROM Data", 80900, 28672},
    {"Linux Kernel", 109572, 20480},
    {"Linux Root FS", 130052, 122880},
    {"Linux Hibernation Image", 252932, 61440},
    {"Storage1", 314372, 8047100},
    {"Storage2", 8361472, 0},
    {"Index for Video Recording", 8361472, 24576},
    {"User Settings", 8386048, 512},
    {"Calibration Data", 8386560, 2048},
};

std::string progress_lines(std::uint32_t len) {
  std::string out;
  const std::uint32_t step = len / 100;
  std::uint32_t offset = 0;
  for (;;) {
    if (len - offset <= 16384) {
      out += "\rprogress: 100";
      return out;
    }
    offset += 16384;
    out += "\rprogress: " + std::to_string(offset / step);
  }
}

std::string header_dump(const kest::fwimage::Header& h) {
  char line[64];
  std::string out;
  std::snprintf(line, sizeof(line), "\r\tCrc32  :\t0x%x\n", h.crc32);
  out += line;
  std::snprintf(line, sizeof(line), "\r\tVersion:\t%u.%u.%u\n", h.ver_num >> 24, (h.ver_num >> 16) & 0xFF,
                h.ver_num & 0xFFFF);
  out += line;
  std::snprintf(line, sizeof(line), "\r\tVerDate:\t%u/%u/%u\n", h.ver_date >> 16, (h.ver_date >> 8) & 0xFF,
                h.ver_date & 0xFF);
  out += line;
  std::snprintf(line, sizeof(line), "\r\tImgLen :\t%u\n", h.img_len);
  out += line;
  std::snprintf(line, sizeof(line), "\r\tMemAddr:\t0x%x\n", h.mem_addr);
  out += line;
  std::snprintf(line, sizeof(line), "\r\tFlag   :\t0x%x\n", h.flag & 0xF);
  out += line;
  std::snprintf(line, sizeof(line), "\r\tMagic  :\t0x%x\n", h.magic);
  out += line;
  return out;
}

}  // namespace fwtest
