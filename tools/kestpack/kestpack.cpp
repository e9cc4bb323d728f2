// kestpack: packs an image body into the file the programmer embeds: a 256-byte header
// (CRC-32 of the body, version, date, length, load address, flags, magic) and the body.
//
//   kestpack -v VERSION -d DATE [-a LOADADDR] [-f FLAGS] BODY OUT
//   kestpack --show FILE
//
// VERSION is major.minor.patch (e.g. 1.2.3) or a raw word (0x01020003); DATE is year/month/day
// (e.g. 2019/4/30) or a raw word (0x07E3041E); LOADADDR and FLAGS are numbers (0x.. for hex).
// --show prints a packed file's header and checks it as the programmer does.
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
  // strtoull would skip a leading space and accept a sign, turning -1 into a huge value, so such
  // strings are refused beforehand.
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  char* endp = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &endp, base);
  // The whole string has to be used up, which refuses input such as 12x.
  if (errno != 0 || *endp != '\0') return std::nullopt;
  return v;
}

// A value above 32 bits is refused, not cut down: 0x100000000 gives no result instead of 0.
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
    // Base 10 is given explicitly so that a leading zero does not mean octal; 08 is a valid month.
    const auto v = number(part, 10);
    // The limits are exclusive, so 13 allows months up to 12.
    if (!v || *v >= limits[i]) return std::nullopt;
    parts[i] = static_cast<std::uint32_t>(*v);
    pos = next + 1;
  }
  return parts;
}

// A dot selects the three-part form; without one the text is taken as the raw word. The limits
// keep each part inside its bit field so the shifted parts cannot overlap: 1.2.3 becomes
// 0x01020003.
std::optional<std::uint32_t> version(const std::string& s) {
  if (s.find('.') == std::string::npos) return word(s);
  const auto p = triple(s, '.', {0x100, 0x100, 0x10000});
  if (!p) return std::nullopt;
  return (*p)[0] << 24 | (*p)[1] << 16 | (*p)[2];
}

// A slash selects year/month/day; a raw word is taken without checking its month or day. 2019 is
// 0x7E3, so 2019/4/30 becomes 0x07E3041E.
std::optional<std::uint32_t> date(const std::string& s) {
  if (s.find('/') == std::string::npos) return word(s);
  const auto p = triple(s, '/', {0x10000, 13, 32});
  // triple() checks upper limits only, so a month or day of 0 is refused here.
  if (!p || (*p)[1] == 0 || (*p)[2] == 0) return std::nullopt;
  return (*p)[0] << 16 | (*p)[1] << 8 | (*p)[2];
}

// Goes to stderr after wrong arguments, and to stdout ahead of the long text when help is asked
// for.
const char kUsage[] =
    "usage: kestpack -v VERSION -d DATE [-a LOADADDR] [-f FLAGS] BODY OUT\n"
    "       kestpack --show FILE\n"
    "       kestpack --help\n";

// Printed directly after kUsage, hence the blank first line. The header offsets, magic and number
// limits are spelled out as text, so a change to pack(), version() or date() has to be repeated
// here.
const char kHelp[] =
    "\n"
    "Packs BODY into OUT, the file the programmer embeds: a 256-byte header, then BODY as it is.\n"
    "The header's little-endian 32-bit words: CRC-32 of BODY (offset 0), version (4), date (8),\n"
    "BODY's length in bytes (12), load address (16), flags (20), magic 0xA324EB90 (24), then 57\n"
    "zero words. OUT is named after its image (bst.fw, bld.fw, pba.fw, sys.fw, dsp.fw, rom.fw,\n"
    "lnx.fw, dtb.fw, rfs.fw) when the target build embeds it (KEST_IMAGE_BST=... and so on).\n"
    "\n"
    "  -v VERSION   required. major.minor.patch, each decimal (major and minor 0-255, patch\n"
    "               0-65535), e.g. 1.2.3; or the word itself, e.g. 0x01020003: bits 31-24 major,\n"
    "               23-16 minor, 15-0 patch. Not 0: the programmer refuses version 0 (result -4).\n"
    "  -d DATE      required. year/month/day, decimal (year 0-65535, month 1-12, day 1-31),\n"
    "               e.g. 2019/4/30; or the word itself, e.g. 0x07E3041E: bits 31-16 year, 15-8\n"
    "               month, 7-0 day. Not 0: the programmer refuses date 0 (result -5).\n"
    "  -a LOADADDR  the address at which the body is to be loaded on the device (default 0). The\n"
    "               programmer does not load anything: it prints the word in its header dump\n"
    "               (MemAddr) and copies it into the partition's entry of the partition table.\n"
    "  -f FLAGS     the flag word (default 0). The programmer gives its bits no meaning: it prints\n"
    "               bits 3-0 only in its header dump (Flag: 0x01027400 shows as 0x0) and copies the\n"
    "               whole word into the partition's entry of the partition table, for the software\n"
    "               that boots from the device.\n"
    "  --show FILE  prints FILE's header words decoded and checks what the programmer checks before\n"
    "               it writes: the magic, version and date not 0, the body's length and CRC-32.\n"
    "  -h, --help   this text.\n"
    "Numbers: 0x... hexadecimal, a leading 0 octal, else decimal; 32 bits at most.\n"
    "\n"
    "The programmer also refuses a body longer than its partition: the bootstrap (bst) at most\n"
    "2048 bytes, every other image at most its partition's size in the board configuration, and\n"
    "the Linux kernel (lnx) must leave 128 sectors of its partition free for the device tree.\n"
    "\n"
    "Exit status: 0 done (--show: the file is good); 1 a file could not be read or written, or\n"
    "--show found a fault; 2 bad arguments.\n";

// Returns the exit status for bad arguments, so that main() can print and leave in one statement.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Reverses the packing in version(): 0x01020003 prints as 1.2.3. It accepts any word, since show()
// also prints headers that fail the checks.
std::string version_text(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string(v & 0xFFFF);
}

// Parts are printed without leading zeros, so 0x07E3041E gives 2019/4/30 and a zero word gives
// 0/0/0.
std::string date_text(std::uint32_t d) {
  return std::to_string(d >> 16) + "/" + std::to_string((d >> 8) & 0xFF) + "/" + std::to_string(d & 0xFF);
}

// The header of a packed file, decoded, and the programmer's checks of it.
int show(const std::string& path) {
  fw::Inspection r;
  std::size_t size = 0;
  // A file that cannot be read and one shorter than a header both arrive here as exceptions and
  // end with status 1, before anything is printed to stdout.
  try {
    const auto bytes = fw::read_file(path);
    size = bytes.size();
    r = fw::inspect(bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestpack: %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  const fw::Header& h = r.header;
  std::printf("%s: %zu bytes: 256-byte header, %zu body bytes", path.c_str(), size, r.body_bytes);
  if (r.trailing_bytes) std::printf(", %zu bytes after the body (embedded, never read)", r.trailing_bytes);
  std::printf("\n");
  std::printf("  Crc32    0x%08X  (body: 0x%08X)\n", h.crc32, r.body_crc32);
  std::printf("  VerNum   0x%08X  version %s\n", h.ver_num, version_text(h.ver_num).c_str());
  std::printf("  VerDate  0x%08X  date %s\n", h.ver_date, date_text(h.ver_date).c_str());
  // Computed from the header's length and not from the bytes found, so for a short file it is the
  // span the header claims.
  const std::uint32_t span = fw::span(h.img_len);
  std::printf("  ImgLen   0x%08X  %u bytes; span when embedded 0x%X", h.img_len, h.img_len, span);
  // The result record's flag word keeps bits 23:0 of the span only.
  if (span > 0xFFFFFFu) std::printf(" (the result record shows 0x%06X)", span & 0xFFFFFFu);
  std::printf("\n");
  std::printf("  MemAddr  0x%08X\n", h.mem_addr);
  std::printf("  Flag     0x%08X  (the programmer's header dump shows 0x%X)\n", h.flag, h.flag & 0xFu);
  std::printf("  Magic    0x%08X\n", h.magic);
  // This is a note and not a fault: it changes neither the verdict nor the exit status.
  if (!r.reserved_zero) std::printf("  note: reserved header words are not zero (nothing reads them)\n");
  for (const auto& f : r.faults) std::printf("  FAULT: %s\n", f.c_str());
  std::printf("%s\n", r.faults.empty() ? "good: the programmer accepts this header and body"
                                        : "bad: the programmer refuses this image");
  // A script can rely on the status alone: it is 1 as soon as inspect() listed one fault.
  return r.faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Optionals tell an option that was not given from one given as 0; the first leads to the usage
  // text, the second to its own message.
  std::optional<std::uint32_t> ver, dat;
  fw::Fields fields;
  std::vector<std::string> files;
  // Options and file names may come in any order. When an option is repeated, the last value wins.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help is acted on as soon as it is reached, so the arguments after it are not looked at,
    // while a wrong one before it has already ended the run.
    if (arg == "-h" || arg == "--help") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    }
    if (arg == "--show") {
      // --show must be the first argument and be followed by exactly one file; it cannot be
      // combined with packing options.
      if (argc != 3 || i != 1) return usage();
      return show(argv[2]);
    }
    if (arg == "-v" || arg == "-d" || arg == "-a" || arg == "-f") {
      if (i + 1 >= argc) return usage();
      // The next argument is taken as the value whatever it looks like, so in -v -d the text -d is
      // reported as a bad version.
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
      // Anything else with a leading dash counts as an unknown option, so a file whose name starts
      // with one has to be given as ./-name.
      return usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2 || !ver || !dat) return usage();
  // The programmer refuses an image whose version or date is 0; do not produce one.
  if (*ver == 0 || *dat == 0) {
    // Reached by a raw word of 0 or by version 0.0.0. A date with slashes cannot be 0, because
    // date() demands a month and a day of at least 1.
    std::fprintf(stderr, "kestpack: version and date must not be 0\n");
    return 2;
  }
  fields.ver_num = *ver;
  fields.ver_date = *dat;
  std::vector<std::uint8_t> packed;
  try {
    // The body is read and packed completely in memory before the output is opened. A missing or
    // oversized body therefore leaves an existing OUT as it was, and BODY and OUT may even be the
    // same file.
    packed = fw::pack(fw::read_file(files[0]), fields);
    fw::write_file(files[1], packed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestpack: %s\n", e.what());
    return 1;
  }
  // The summary is decoded from the packed bytes, so it shows what the header holds and not what
  // was typed.
  const fw::Header h = fw::parse_header(packed);
  std::printf("kestpack: wrote %s: %zu bytes (header 256, body %u), crc32 0x%08X, version %s, date %s, "
              "load address 0x%08X, flags 0x%08X\n",
              files[1].c_str(), packed.size(), h.img_len, h.crc32, version_text(h.ver_num).c_str(),
              date_text(h.ver_date).c_str(), h.mem_addr, h.flag);
  return 0;
}
