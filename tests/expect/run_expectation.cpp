/*
 * Builds, byte for byte, the console text and records that a programming run is expected to leave,
 * from header values and a fixed sector layout. The run order table drives both the console and
 * the result record, and its ids index the layout. The console builder walks that table twice,
 * once for the per-image output and once for the report. The binary builders start from zeroed
 * vectors and store words through one little-endian writer, so bytes they don't set stay zero. No
 * state is kept between calls.
 */
#include "run_expectation.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>

namespace fwtest {

namespace fw = kest::fwimage;

std::uint32_t crc32_bitwise(const std::uint8_t* data, std::size_t len) {
  // The general path gives the same value, 0xFFFFFFFF ^ 0xFFFFFFFF = 0, so this changes no result;
  // data isn't read when len is 0.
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

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // Each byte is widened before its shift, since a promoted int would overflow for a top byte of
  // 0x80 or more. at() throws if any of the four bytes lies past the end.
  return static_cast<std::uint32_t>(bytes.at(offset)) | (static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8) |
         (static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16) |
         (static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24);
}

void put_le32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; i++) {
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Ranges are in sectors and contiguous: each start is the previous start plus count, and the last
// range ends at 8388608. Storage2 is empty, so it shares its start with the next row. Row order is
// the partition id.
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
  // Dividing by step is reached just for len above 16384, so step is at least 163 there and a zero
  // len goes straight to 100. For len 40000, step is 400 and the output is 40 (16384/400), 81
  // (32768/400), then 100.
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

std::string header_dump(const fw::Header& h) {
  char line[64];
  std::string out;
  std::snprintf(line, sizeof(line), "\r\tCrc32  :\t0x%x\n", h.crc32);
  out += line;
  // The version word splits 8.8.16 bits, so 0x01020003 prints 1.2.3; the next line splits its word
  // 16/8/8.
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
  // Prints the low four bits, while expected_table stores the whole flag word.
  std::snprintf(line, sizeof(line), "\r\tFlag   :\t0x%x\n", h.flag & 0xF);
  out += line;
  std::snprintf(line, sizeof(line), "\r\tMagic  :\t0x%x\n", h.magic);
  out += line;
  return out;
}

const Programmed kDefaultRunOrder[8] = {
    {0, fw::kBst, 0x00001100u}, {2, fw::kBld, 0x00014900u}, {3, fw::kPba, 0x00103100u}, {4, fw::kSys, 0x0056D900u},
    {5, fw::kDsp, 0x004D7900u}, {6, fw::kRom, 0x00363900u}, {7, fw::kLnx, 0x004E3900u}, {8, fw::kRfs, 0x00800900u},
};

namespace {

std::string ReportLine(const char* name, bool ok) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "\r%-26s:\t", name);
  return std::string(buf) + (ok ? "success\n" : "FAILED!\n");
}

bool Listed(const std::vector<unsigned>& ids, unsigned id) {
  for (unsigned i : ids) {
    if (i == id) {
      return true;
    }
  }
  return false;
}

const std::string* RefusedText(const RunShape& shape, unsigned id) {
  // Bound by reference so that the returned pointer refers to the text inside shape, not to a
  // copy; it is valid as long as shape.refused is unchanged.
  for (const auto& [i, text] : shape.refused) {
    if (i == id) {
      return &text;
    }
  }
  return nullptr;
}

}  // namespace

std::string run_console(const std::array<fw::Header, 9>& header, const RunShape& shape) {
  std::string expect = "\x1b[4l\r\n\r\n" + std::string(64, '-') + "\r\n NAND Flash Programming Utility\r\n" +
                       std::string(64, '-') + "\r\n";
  // Set by the first image other than the bootstrap that gets written. Refused and absent images
  // leave the loop earlier, so on a fresh device with id 2 refused, the sanitizing line appears
  // under id 3.
  bool user_table_found = !shape.fresh_device;
  bool all_ok = true;
  for (const Programmed& p : kDefaultRunOrder) {
    if (Listed(shape.absent, p.id)) {
      continue;
    }
    const fw::Header& h = header[p.slot];
    const std::string name = kLayout4GiB[p.id].name;
    expect += (p.id == 0 ? "\r\n " : "\r ") + name + " code found in firmware!\n" + header_dump(h);
    expect += "\r\nProgram " + name + " to EMMC ...";
    if (const std::string* refused = RefusedText(shape, p.id)) {
      expect += *refused + "\r\nfailed\n";
      all_ok = false;
      continue;
    }
    expect += "\r\nverifying image crc ... Done\n";
    // The device tree has no row of its own in the run order: its progress comes inside the
    // kernel's section, ahead of the kernel's own.
    if (p.id == 7) {
      expect += "\r\nDTB found in firmware!\r\nProgram DTB to the last block of Linux partition!\r\n" +
                progress_lines(header[fw::kDtb].img_len);
    }
    expect += progress_lines(h.img_len);
    // The bootstrap's table lives in boot partition 2, every other one in the user area.
    if (shape.fresh_device && (p.id == 0 || !user_table_found)) {
      expect += "\r\nPTB on EMMC is outdated, sanitizing ...";
    }
    if (p.id != 0) {
      user_table_found = true;
    }
    if (p.id == 4 || p.id == 7) {
      expect += "\r\nerase Linux Hibernation Image ...Done";
    }
    expect += "\r\nprogram ok\n\n";
  }
  expect += "\r\n------ Report ------\r\n";
  // Absent images get no line and don't affect the verdict; refused ones are listed as FAILED! and
  // turn the closing line to FAIL.
  for (const Programmed& p : kDefaultRunOrder) {
    if (!Listed(shape.absent, p.id)) {
      expect += ReportLine(kLayout4GiB[p.id].name, RefusedText(shape, p.id) == nullptr);
    }
  }
  expect += all_ok ? "\r\n\t- Program Terminated: SUCCESS -\r\n" : "\r\n\t- Program Terminated: FAIL -\r\n";
  expect += "\r\n\t- Re-enter USB Download Mode to Verify (addr 0x0) -\r\n";
  return expect;
}

std::array<PartRange, 15> layout_for(std::uint32_t device_sectors) {
  std::array<PartRange, 15> l;
  std::copy(std::begin(kLayout4GiB), std::end(kLayout4GiB), l.begin());
  // last is the final sector not yet assigned. On 8388608 sectors, id 14 takes 2048, leaving last
  // = 8386559 and start = 8386560.
  std::uint32_t last = device_sectors - 1;
  for (unsigned id = 14; id >= 11; id--) {
    last -= l[id].count;
    l[id].start = last + 1;
  }
  l[10].start = 314372;
  // Needs a device that holds the 314372 fixed sectors plus the partitions stacked at the end; a
  // smaller one would wrap this unsigned difference.
  l[10].count = last + 1 - 314372;
  return l;
}

std::vector<std::uint8_t> expected_meta(std::uint32_t device_sectors) {
  const std::array<PartRange, 15> layout = layout_for(device_sectors);
  std::vector<std::uint8_t> m(2048, 0);
  for (unsigned i = 0; i < 15; i++) {
    put_le32(m, 40 * i, layout[i].start);
    put_le32(m, 40 * i + 4, layout[i].count);
    // Copies the name without its terminator; the zero-filled vector supplies it.
    std::memcpy(m.data() + 40 * i + 8, layout[i].name, std::strlen(layout[i].name));
    put_le32(m, 604 + 4 * i, 1);
  }
  put_le32(m, 600, 0x33219FBDu);
  const std::pair<unsigned, std::uint32_t> pload[] = {
      {0, 0xA0001000u}, {5, 0xA04DD340u},  {6, 0xA0503000u}, {11, 0xA056E000u}, {12, 0x4DC340u},
      {18, 0x6AFE8u},   {24, 0xA03D9920u}, {25, 0x70u},      {26, 0xA04DE000u}, {27, 0x24A78u},
  };
  for (const auto& [word, value] : pload) {
    put_le32(m, 792 + 4 * word, value);
  }
  // Must come last: the sum covers 948 bytes, including its own field at 904, which is still zero
  // at this point.
  put_le32(m, 904, crc32_bitwise(m.data(), 948));
  return m;
}

std::vector<std::uint8_t> expected_table(const std::vector<std::pair<unsigned, fw::Header>>& entries) {
  std::vector<std::uint8_t> t(4096, 0);
  // Marks entries 0 to 9 well-formed even without an image; the loop below then fills the six
  // words ahead of the magic.
  for (unsigned i = 0; i < 10; i++) {
    put_le32(t, 28 * i + 24, kPtbMagic);
  }
  for (const auto& [id, h] : entries) {
    const std::uint32_t words[6] = {h.crc32, h.ver_num, h.ver_date, h.img_len, h.mem_addr, h.flag};
    for (unsigned w = 0; w < 6; w++) {
      put_le32(t, 28 * id + 4 * w, words[w]);
    }
  }
  put_le32(t, 1524, kPtbMagic);
  return t;
}

std::vector<std::uint8_t> default_run_result() {
  std::vector<std::uint8_t> result(68, 0);
  put_le32(result, 0, 0xB0329AC3u);
  for (const Programmed& p : kDefaultRunOrder) {
    // Indexed by partition id rather than run position, so id 1, which has no row, leaves its word
    // zero.
    put_le32(result, 8 + 4 * p.id, p.flag);
  }
  return result;
}

}  // namespace fwtest
