// Packed-file format, placement arithmetic and the packer's command line.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fwimage.h"

namespace {

namespace fw = kest::fwimage;

// Checks the packed image format at three levels: the size arithmetic, the library calls that
// pack, parse and lay out images, and the packer program itself. Expected values are mostly
// literals or are worked out again in the test, so a mistake in the library is not simply repeated
// here. The Kestpack fixture gives each test its own directory with a 5000-byte body, runs the
// program through the shell, and compares its exit status, text and output file with what the
// library produces.
TEST(Span, RoundsHeaderAndBodyUpToBlocksPlusEndMark) {
  struct Case {
    std::uint32_t img_len, span;
  };
  // The span is header plus body rounded up to 2048, plus 256 for the end mark. For 0x800: 0x900
  // rounds up to 0x1000, and the mark makes it 0x1100. For 0x701 the sum is 0x801, one byte over a
  // block, so it also takes two.
  const Case cases[] = {
      // The nine images of the default set.
      {0x800, 0x1100},        // bst: a 2048-byte body needs two blocks with its header
      {0x13F44, 0x14900},     // bld
      {0x102740, 0x103100},   // pba
      {0x56D400, 0x56D900},   // sys
      {0x4D7000, 0x4D7900},   // dsp
      {0x363000, 0x363900},   // rom
      {0x4E3430, 0x4E3900},   // lnx
      {0x2DE0, 0x3100},       // dtb
      {0x2800000, 0x2800900}, // rfs
      // Boundaries around one block.
      {0, 0x900},
      {1, 0x900},
      {0x6FF, 0x900},
      {0x700, 0x900},  // header + body exactly one block
      {0x701, 0x1100},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::span(c.img_len), c.span) << std::hex << "ImgLen 0x" << c.img_len;
}

TEST(Pack, HeaderWordsBodyAndReservedZero) {
  // 1000 is 0x3E8, which gives the ImgLen word two different non-zero bytes, so a wrong byte order
  // would show.
  const auto body = fw::pseudo_random(1000, 3);
  const fw::Fields f{0x01020003, 0x07E3041E, 0x00208000, 0x01027400};
  const auto packed = fw::pack(body, f);
  // Fatal on failure, since the loops below index the first 256 bytes without checking.
  ASSERT_EQ(packed.size(), 256u + body.size());

  // Little-endian words at their fixed offsets, as the firmware reads them.
  const std::uint8_t expect_head[28] = {
      0, 0, 0, 0,                  // CRC, checked below
      0x03, 0x00, 0x02, 0x01,      // VerNum
      0x1E, 0x04, 0xE3, 0x07,      // VerDate
      0xE8, 0x03, 0x00, 0x00,      // ImgLen 1000
      0x00, 0x80, 0x20, 0x00,      // MemAddr
      0x00, 0x74, 0x02, 0x01,      // Flag
      0x90, 0xEB, 0x24, 0xA3,      // Magic
  };
  for (std::size_t i = 4; i < 28; ++i) EXPECT_EQ(packed[i], expect_head[i]) << "header byte " << i;
  const std::uint32_t crc = fw::crc32(body);
  // The CRC word is compared byte by byte, lowest byte first, without relying on parse_header.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(packed[i], static_cast<std::uint8_t>(crc >> (8 * i)));
  for (std::size_t i = 28; i < 256; ++i) EXPECT_EQ(packed[i], 0u) << "reserved byte " << i;
  EXPECT_TRUE(std::equal(body.begin(), body.end(), packed.begin() + 256));

  // Parsing must return the same fields; the raw bytes were checked first so that matching errors
  // in pack and parse_header cannot hide each other.
  const fw::Header h = fw::parse_header(packed);
  EXPECT_EQ(h.crc32, crc);
  EXPECT_EQ(h.ver_num, f.ver_num);
  EXPECT_EQ(h.ver_date, f.ver_date);
  EXPECT_EQ(h.img_len, 1000u);
  EXPECT_EQ(h.mem_addr, f.mem_addr);
  EXPECT_EQ(h.flag, f.flag);
  EXPECT_EQ(h.magic, fw::kMagic);
  EXPECT_EQ(fw::body_of(packed), body);
}

// An empty body is valid: the file is just the 256-byte header, and its CRC is 0 because the
// initial value and the final inversion cancel out.
TEST(Pack, EmptyBodyCarriesCrcZero) {
  const auto packed = fw::pack({}, {1, 1, 0, 0});
  ASSERT_EQ(packed.size(), 256u);
  EXPECT_EQ(fw::parse_header(packed).crc32, 0u);
  EXPECT_EQ(fw::parse_header(packed).img_len, 0u);
  EXPECT_TRUE(fw::body_of(packed).empty());
}

TEST(ParseHeader, RefusesAFileShorterThanAHeader) {
  EXPECT_THROW(fw::parse_header(std::vector<std::uint8_t>(255, 0)), std::runtime_error);
  // An all-zero header parses although its magic is wrong, so parse_header checks the length but
  // leaves judging the magic to its caller.
  EXPECT_NO_THROW(fw::parse_header(std::vector<std::uint8_t>(256, 0)));
}

// Checks one laid-out payload against the placement rules, written out independently of
// layout_payload's own arithmetic.
void expect_placed(const std::array<std::vector<std::uint8_t>, fw::kImageCount>& files) {
  std::array<fw::Placed, fw::kImageCount> at{};
  const auto payload = fw::layout_payload(files, &at);
  // Where the next image must start. It moves only past images that are present.
  std::uint32_t next = 0;
  std::vector<bool> covered(payload.size(), false);
  for (std::size_t i = 0; i < fw::kImageCount; ++i) {
    SCOPED_TRACE(fw::kImageNames[i]);
    EXPECT_EQ(at[i].begin, next);
    EXPECT_EQ(at[i].begin % 2048, 0u);
    // An absent image takes no room: begin and end both equal the next free offset, and the
    // following image starts there too.
    if (files[i].empty()) {
      EXPECT_EQ(at[i].end, at[i].begin);
      continue;
    }
    const std::uint32_t len = fw::parse_header(files[i]).img_len;
    EXPECT_EQ(at[i].end - at[i].begin, fw::span(len));
    // Must come before the comparison and the marking loop, which would otherwise run past the end
    // of the payload.
    ASSERT_LE(at[i].begin + files[i].size(), payload.size());
    EXPECT_TRUE(std::equal(files[i].begin(), files[i].end(), payload.begin() + at[i].begin));
    for (std::size_t k = 0; k < files[i].size(); ++k) covered[at[i].begin + k] = true;
    // Stepping back over the 256-byte mark lands on a block boundary, and the mark then uses up a
    // whole block. A 0x800-byte body at offset 0 ends at 0x1100, so the next image starts at
    // 0x1000 + 0x800 = 0x1800.
    next = at[i].end - 256 + 2048;
  }
  EXPECT_EQ(payload.size(), next) << "payload ends at the 2048-byte boundary after the last end mark";
  EXPECT_EQ(payload.size() % 2048, 0u);
  // Whatever no image file covers, the end mark areas included, must be zero in the payload. The
  // assertion is fatal so that one misplaced image does not report thousands of bytes.
  for (std::size_t k = 0; k < payload.size(); ++k) {
    if (!covered[k]) {
      ASSERT_EQ(payload[k], 0u) << "fill byte at offset " << k;
    }
  }
}

TEST(LayoutPayload, PlacesImagesByTheRules) {
  auto img = [](std::uint32_t len, std::uint64_t seed) { return fw::pack(fw::pseudo_random(len, seed), {1, 1, 0, 0}); };
  struct Case {
    const char* name;
    std::array<std::uint32_t, fw::kImageCount> lens;  // ~0u: absent
  };
  // Absence needs a value other than 0, because a length of 0 is a present image made of a header
  // alone; the second case uses both.
  constexpr std::uint32_t A = ~0u;
  const Case cases[] = {
      {"all present, small", {0x800, 0x1F44, 0x2740, 0x1400, 1, 0x6FF, 0x3430, 0x2DE0, 0x700}},
      {"every other absent", {A, 0x800, A, 0, A, 0x701, A, 100, A}},
      {"only the last", {A, A, A, A, A, A, A, A, 4000}},
      {"only the first", {0x800, A, A, A, A, A, A, A, A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::vector<std::uint8_t>, fw::kImageCount> files{};
    for (std::size_t i = 0; i < fw::kImageCount; ++i) {
      // The seed differs per slot, so two images that changed places would not compare equal.
      if (c.lens[i] != A) files[i] = img(c.lens[i], i + 1);
    }
    expect_placed(files);
  }
}

// Works through two neighbours by hand. The bst file is 256 + 2048 = 2304 bytes, which fills two
// blocks; its mark sits at 0x1000 and bld starts at 0x1800. The bld file is 272 bytes, one block,
// so its mark sits at 0x2000 and the payload ends a block later at 0x2800.
TEST(LayoutPayload, BootstrapOfOneBlockHasItsEndMarkInAThirdBlock) {
  std::array<std::vector<std::uint8_t>, fw::kImageCount> files{};
  files[fw::kBst] = fw::pack(fw::pseudo_random(0x800, 1), {1, 1, 0, 0});
  files[fw::kBld] = fw::pack(fw::pseudo_random(16, 2), {1, 1, 0, 0});
  std::array<fw::Placed, fw::kImageCount> at{};
  const auto payload = fw::layout_payload(files, &at);
  EXPECT_EQ(at[fw::kBst].begin, 0u);
  EXPECT_EQ(at[fw::kBst].end, 0x1100u);
  EXPECT_EQ(at[fw::kBld].begin, 0x1800u);
  EXPECT_EQ(at[fw::kBld].end, 0x1800u + 0x900u);
  EXPECT_EQ(payload.size(), 0x2800u);  // bld end 0x2100, then fill to the boundary
}

TEST(LayoutPayload, NoImagesGiveAnEmptyPayload) {
  std::array<std::vector<std::uint8_t>, fw::kImageCount> files{};
  std::array<fw::Placed, fw::kImageCount> at{};
  // Filled with junk first, so the zeros below prove that layout_payload writes the entries of
  // absent images too.
  at.fill({7, 9});
  EXPECT_TRUE(fw::layout_payload(files, &at).empty());
  for (const auto& p : at) {
    EXPECT_EQ(p.begin, 0u);
    EXPECT_EQ(p.end, 0u);
  }
  // The placement output is optional; null means the caller wants only the payload.
  EXPECT_TRUE(fw::layout_payload(files, nullptr).empty());
}

TEST(PseudoRandom, DeterministicAndSeedDependent) {
  // 1001 is not a multiple of 4 or 8, so a partial last word is covered as well.
  EXPECT_EQ(fw::pseudo_random(1001, 5), fw::pseudo_random(1001, 5));
  EXPECT_NE(fw::pseudo_random(1001, 5), fw::pseudo_random(1001, 6));
  // A shorter run is a prefix of a longer one, so lengths do not reshuffle the bytes.
  const auto a = fw::pseudo_random(17, 5), b = fw::pseudo_random(64, 5);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

// --- the packer executable -------------------------------------------------------------

class Kestpack : public ::testing::Test {
 protected:
  // The process id and test name keep directories apart when tests run in parallel as separate
  // processes.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestpack_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    body_ = fw::pseudo_random(5000, 11);
    fw::write_file(path("body"), body_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& n) const { return (dir_ / n).string(); }
  // Returns the exit code, or -1 if the command did not exit normally. The arguments reach the
  // shell unquoted, so spaces separate them and a path must not contain any.
  int run(const std::string& args) const {
    const std::string cmd = std::string(KESTPACK_EXE) + " " + args + " 2>/dev/null";
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Runs the packer with stdout kept in `out`.
  int run_out(const std::string& args, std::string* out) const {
    const std::string cmd = std::string(KESTPACK_EXE) + " " + args + " >" + path("stdout") + " 2>/dev/null";
    const int st = std::system(cmd.c_str());
    // The shell creates this file even when the program prints nothing, so it can be read after a
    // failed run too.
    const auto bytes = fw::read_file(path("stdout"));
    out->assign(bytes.begin(), bytes.end());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::filesystem::path dir_;
  std::vector<std::uint8_t> body_;
};

TEST_F(Kestpack, PacksFieldsInEveryNotation) {
  struct Case {
    const char* args;
    fw::Fields f;
  };
  // Versions pack as major, minor and a 16-bit patch, so 255.255.65535 sets every bit. Dates pack
  // as a 16-bit year, month and day: 2019 is 0x07E3 and 30 is 0x1E, giving 0x07E3041E. Omitted -a
  // and -f give 0, and the options come in varying order.
  const Case cases[] = {
      {"-v 1.0.0 -d 2019/4/30 -a 0x00100000", {0x01000000, 0x07E3041E, 0x00100000, 0}},
      {"-v 0x01020003 -d 0x07E3041E -a 0 -f 0x01027400", {0x01020003, 0x07E3041E, 0, 0x01027400}},
      {"-f 5 -a 0xC0008000 -d 2020/12/01 -v 255.255.65535", {0xFFFFFFFF, 0x07E40C01, 0xC0008000, 5}},
      {"-v 0.0.1 -d 0001/1/1", {0x00000001, 0x00010101, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Removes the previous case's output, so a run that writes nothing cannot pass on an old file.
    std::filesystem::remove(path("out.fw"));
    ASSERT_EQ(run(std::string(c.args) + " " + path("body") + " " + path("out.fw")), 0);
    const auto out = fw::read_file(path("out.fw"));
    EXPECT_EQ(out, fw::pack(body_, c.f));
    const auto h = fw::parse_header(out);
    // The comparison above already covers these fields; checking them one by one names the field
    // that differs.
    EXPECT_EQ(h.ver_num, c.f.ver_num);
    EXPECT_EQ(h.ver_date, c.f.ver_date);
    EXPECT_EQ(h.mem_addr, c.f.mem_addr);
    EXPECT_EQ(h.flag, c.f.flag);
    EXPECT_EQ(h.crc32, fw::crc32(body_));
  }
}

TEST_F(Kestpack, RefusesBadArgumentsAndWritesNothing) {
  const char* cases[] = {
      "-d 2019/4/30",                  // no version
      "-v 1.0.0",                      // no date
      "-v 0 -d 2019/4/30",             // version 0 marks an invalid image
      "-v 0.0.0 -d 2019/4/30",
      "-v 1.0.0 -d 0",                 // date 0 likewise
      "-v 1.0 -d 2019/4/30",           // two parts
      "-v 256.0.0 -d 2019/4/30",       // major too wide
      "-v 1.0.65536 -d 2019/4/30",     // patch too wide
      "-v 1.x.0 -d 2019/4/30",
      "-v 1.0.0 -d 2019/13/1",         // month
      "-v 1.0.0 -d 2019/4/32",         // day
      "-v 1.0.0 -d 2019/0/1",
      "-v 1.0.0 -d 65536/1/1",
      "-v 1.0.0 -d 2019/4/30 -a 0x100000000",  // load address beyond 32 bits
      "-v 1.0.0 -d 2019/4/30 -a -1",
      "-v 1.0.0 -d 2019/4/30 -f 12abc",
      "-v 1.0.0 -d 2019/4/30 -x 1",
      "-v 1.0.0 -d 2019/4/30 -a",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // The paths follow the bad arguments, so a trailing -a is followed by the body path where its
    // value belongs. No case may create out.fw, since the file is not removed between cases.
    EXPECT_NE(run(std::string(c) + " " + path("body") + " " + path("out.fw")), 0);
    EXPECT_FALSE(std::filesystem::exists(path("out.fw")));
  }
  EXPECT_NE(run("-v 1.0.0 -d 2019/4/30 " + path("missing") + " " + path("out.fw")), 0);
  EXPECT_FALSE(std::filesystem::exists(path("out.fw")));
  // A single path leaves no output name, which must also be refused.
  EXPECT_NE(run("-v 1.0.0 -d 2019/4/30 " + path("body")), 0);
}

TEST_F(Kestpack, PacksAnEmptyBody) {
  fw::write_file(path("empty"), {});
  ASSERT_EQ(run("-v 1.0.0 -d 2019/4/30 " + path("empty") + " " + path("out.fw")), 0);
  const auto out = fw::read_file(path("out.fw"));
  ASSERT_EQ(out.size(), 256u);
  EXPECT_EQ(fw::parse_header(out).crc32, 0u);
  EXPECT_EQ(fw::parse_header(out).img_len, 0u);
}

TEST_F(Kestpack, HelpDocumentsEveryOptionAndWhatTheProgrammerMakesOfIt) {
  std::string out;
  ASSERT_EQ(run_out("--help", &out), 0);
  // Only key phrases are looked for, so the surrounding help text can change without breaking the
  // test.
  for (const char* want : {"-v VERSION", "bits 31-24 major", "-d DATE", "bits 31-16 year", "-a LOADADDR",
                           "-f FLAGS", "bits 3-0", "--show FILE", "2048 bytes", "Exit status"})
    EXPECT_NE(out.find(want), std::string::npos) << want;
  EXPECT_EQ(run_out("-h", &out), 0);
}

// The whole line must match, newline included, so any change to the message needs the same change
// here. The size is 256 + 5000 = 5256.
TEST_F(Kestpack, SaysWhatItWrote) {
  std::string out;
  ASSERT_EQ(run_out("-v 1.2.3 -d 2019/4/30 -a 0x100000 -f 3 " + path("body") + " " + path("out.fw"), &out), 0);
  char want[200];
  std::snprintf(want, sizeof want,
                "kestpack: wrote %s: 5256 bytes (header 256, body 5000), crc32 0x%08X, version 1.2.3, date 2019/4/30, "
                "load address 0x00100000, flags 0x00000003\n",
                path("out.fw").c_str(), fw::crc32(body_));
  EXPECT_EQ(out, want);
}

// --show decodes the header and checks what the programmer checks; any fault fails it.
TEST_F(Kestpack, ShowPrintsTheHeaderAndChecksIt) {
  const auto good = fw::pack(body_, {0x01020003, 0x07E3041E, 0x00100000, 0x01027400});
  // Flips bits in one byte of a copy. Offset 24 is the low byte of the magic, so 0x90 becomes
  // 0x91; offset 300 is byte 44 of the body, which breaks the CRC.
  auto with = [&](std::size_t at, std::uint8_t x) {
    auto v = good;
    v[at] ^= x;
    return v;
  };
  // Clears one header word, version at 4 or date at 8. The CRC covers the body alone, so it still
  // matches and the cleared word is the fault under test.
  auto zero_word = [&](std::size_t at) {
    auto v = good;
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at) + 4, 0);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    int want;
    const char* says;
  };
  auto truncated = good;
  truncated.resize(good.size() - 1);
  auto longer = good;
  longer.push_back(0);
  // Extra bytes after the body are reported but still accepted with status 0, while a single
  // missing byte is a fault. The last case has no expected text, so just its status is checked.
  const Case cases[] = {
      {"good", good, 0, "good: the programmer accepts"},
      {"trailing", longer, 0, "1 bytes after the body"},
      {"body byte", with(300, 0x01), 1, "FAULT: body CRC-32"},
      {"magic", with(24, 0x01), 1, "FAULT: magic 0xA324EB91"},
      {"version", zero_word(4), 1, "FAULT: version 0"},
      {"date", zero_word(8), 1, "FAULT: date 0"},
      {"truncated", truncated, 1, "FAULT: the file holds 4999 body bytes, the header says 5000"},
      {"short", std::vector<std::uint8_t>(100, 0), 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw::write_file(path("f.fw"), c.file);
    std::string out;
    EXPECT_EQ(run_out("--show " + path("f.fw"), &out), c.want) << out;
    if (c.says) {
      EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
  }
  std::string out;
  fw::write_file(path("f.fw"), good);
  ASSERT_EQ(run_out("--show " + path("f.fw"), &out), 0);
  // The span follows from the length: 5256 bytes take three blocks, 0x1800, and the end mark makes
  // it 0x1900. The flag value has zeros in its low four bits, hence the 0x0.
  for (const char* want : {"VerNum   0x01020003  version 1.2.3", "VerDate  0x07E3041E  date 2019/4/30",
                           "ImgLen   0x00001388  5000 bytes; span when embedded 0x1900", "MemAddr  0x00100000",
                           "Flag     0x01027400  (the programmer's header dump shows 0x0)", "Magic    0xA324EB90"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // A span of 16 MiB or more: what the result record will keep of it.
  ASSERT_EQ(run_out(std::string("--show ") + KEST_FWIMAGE_DIR + "/rfs.fw", &out), 0) << out;
  // The record keeps the low 24 bits of the span, so 0x2800900 shows as 0x800900. This needs the
  // rfs.fw image already built in KEST_FWIMAGE_DIR.
  EXPECT_NE(out.find("span when embedded 0x2800900 (the result record shows 0x800900)"), std::string::npos) << out;
  EXPECT_NE(run_out("--show " + path("missing.fw"), &out), 0);
  // A missing operand exits with 2, apart from the 1 that a faulty image gives.
  EXPECT_EQ(run_out("--show", &out), 2);
}

}  // namespace
