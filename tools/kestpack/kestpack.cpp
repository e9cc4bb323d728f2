// kestpack: packs an image body into the file the programmer embeds: a 256-byte header
// (CRC-32 of the body, version, date, length, load address, flags, magic) and the body.
//
//   kestpack -v VERSION -d DATE [-a LOADADDR] [-f FLAGS] BODY OUT
//
// VERSION is major.minor.patch (e.g. 1.2.3) or a raw word (0x01020003); DATE is year/month/day
// (e.g. 2019/4/30) or a raw word (0x07E3041E); LOADADDR and FLAGS are numbers (0x.. for hex).
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "fwimage.h"

namespace {

namespace fw = kest::fwimage;

// A number in C notation (0x.. hex, 0.. octal) or, with base 10, a plain decimal.
std::optional<std::uint64_t> number(const std::string& s, int base = 0) {
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return std::nullopt;
  errno = 0;
  char* endp = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &endp, base);
  if (errno != 0 || *endp != '\0') return std::nullopt;
  return v;
}

std::optional<std::uint32_t> word(const std::string& s) {
  const auto v = number(s);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// "a<sep>b<sep>c" with each part a decimal number below its limit.
std::optional<std::array<std::uint32_t, 3>> triple(const std::string& s, char sep,
                                                  const std::array<std::uint64_t, 3>& limits) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t next = i < 2 ? s.find(sep, pos) : s.size();
    if (next == std::string::npos) return std::nullopt;
    const std::string part = s.substr(pos, next - pos);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto v = number(part, 10);
    if (!v || *v >= limits[i]) return std::nullopt;
    parts[i] = static_cast<std::uint32_t>(*v);
    pos = next + 1;
  }
  return parts;
}

std::optional<std::uint32_t> version(const std::string& s) {
  if (s.find('.') == std::string::npos) return word(s);
  const auto p = triple(s, '.', {0x100, 0x100, 0x10000});
  if (!p) return std::nullopt;
  return (*p)[0] << 24 | (*p)[1] << 16 | (*p)[2];
}

std::optional<std::uint32_t> date(const std::string& s) {
  if (s.find('/') == std::string::npos) return word(s);
  const auto p = triple(s, '/', {0x10000, 13, 32});
  if (!p || (*p)[1] == 0 || (*p)[2] == 0) return std::nullopt;
  return (*p)[0] << 16 | (*p)[1] << 8 | (*p)[2];
}

int usage() {
  std::fprintf(stderr, "usage: kestpack -v VERSION -d DATE [-a LOADADDR] [-f FLAGS] BODY OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint32_t> ver, dat;
  fw::Fields fields;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-v" || arg == "-d" || arg == "-a" || arg == "-f") {
      if (i + 1 >= argc) return usage();
      const std::string val = argv[++i];
      std::optional<std::uint32_t> v = arg == "-v" ? version(val) : arg == "-d" ? date(val) : word(val);
      if (!v) {
        std::fprintf(stderr, "kestpack: bad value for %s: '%s'\n", arg.c_str(), val.c_str());
        return 2;
      }
      if (arg == "-v") ver = v;
      else if (arg == "-d") dat = v;
      else if (arg == "-a") fields.mem_addr = *v;
      else fields.flag = *v;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2 || !ver || !dat) return usage();
  // The programmer refuses an image whose version or date is 0; do not produce one.
  if (*ver == 0 || *dat == 0) {
    std::fprintf(stderr, "kestpack: version and date must not be 0\n");
    return 2;
  }
  fields.ver_num = *ver;
  fields.ver_date = *dat;
  try {
    fw::write_file(files[1], fw::pack(fw::read_file(files[0]), fields));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestpack: %s\n", e.what());
    return 1;
  }
  return 0;
}
