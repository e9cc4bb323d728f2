// The payload section and memory layout of a linked target image: the placement test image of
// the target build (a stand-in vector page + the payload assembly + the image's linker script),
// checked against the packed files that build embedded.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "elf_image.h"
#include "fwimage.h"

namespace {

namespace fw = kest::fwimage;
using kest::test::ElfImage;

// The target build the host build was configured with; the environment variable of the same
// name points the test at another one.
const std::string kTargetDir = std::getenv("KEST_TARGET_BUILD_DIR") ? std::getenv("KEST_TARGET_BUILD_DIR")
                                                                     : KEST_TARGET_BUILD_DIR;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One linked test image and the nine packed files its payload was built from.
struct Linked {
  std::unique_ptr<ElfImage> elf;
  std::array<std::vector<std::uint8_t>, fw::kImageCount> files;
};

struct ImageSet {
  const char* name;
  const char* elf;      // in the target build directory
  const char* staged;   // directory of the staged packed files, in the target build directory
};

void PrintTo(const ImageSet& s, std::ostream* os) { *os << s.name; }

const ImageSet kSets[] = {
    {"chosen", "kest_fwdata_test.elf", "ssp/fwprog/.temp"},
    {"sparse", "kest_fwdata_sparse_test.elf", "ssp/fwprog/.temp-sparse"},
    // The programmer image itself, with the chosen images.
    {"programmer", "kest_fwprog.elf", "ssp/fwprog/.temp"},
};

// Loads a set once per test process; null when the target build has not made it.
const Linked* load(const ImageSet& set) {
  static std::map<std::string, std::unique_ptr<Linked>> cache;
  auto& slot = cache[set.name];
  if (!slot) {
    const std::string elf = kTargetDir + "/" + set.elf;
    if (!std::filesystem::exists(elf)) return nullptr;
    slot = std::make_unique<Linked>();
    slot->elf = std::make_unique<ElfImage>(elf);
    for (std::size_t i = 0; i < fw::kImageCount; ++i)
      slot->files[i] = fw::read_file(kTargetDir + "/" + set.staged + "/" + fw::kImageNames[i] + ".fw");
  }
  return slot.get();
}

class Placement : public ::testing::TestWithParam<ImageSet> {
 protected:
  void SetUp() override {
    linked_ = load(GetParam());
    ASSERT_NE(linked_, nullptr) << "no " << GetParam().elf << " in " << kTargetDir
                                << " (KEST_TARGET_BUILD_DIR): build the target first";
    image_ = linked_->elf.get();
    files_ = &linked_->files;
  }
  std::uint32_t begin_of(std::size_t i) const { return image_->sym("__BEGIN_" + upper(fw::kImageNames[i]) + "_IMAGE__"); }
  std::uint32_t end_of(std::size_t i) const { return image_->sym("__END_" + upper(fw::kImageNames[i]) + "_IMAGE__"); }

  const Linked* linked_ = nullptr;
  const ElfImage* image_ = nullptr;
  const std::array<std::vector<std::uint8_t>, fw::kImageCount>* files_ = nullptr;
};

bool all_zero(const std::vector<std::uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

TEST_P(Placement, LoadedImageIsOneBlockFromTheVectorPageToTheLastImage) {
  const ElfImage& e = *image_;
  const std::uint32_t begin = e.sym("__BEGIN_FIRMWARE_IMAGE__");
  const std::uint32_t end = e.sym("__END_FIRMWARE_IMAGE__");
  EXPECT_EQ(begin, 0x00100000u);
  EXPECT_EQ(e.sym("__vector"), begin);
  EXPECT_EQ(e.entry(), begin);
  // Everything the host tool loads is contiguous, and nothing loaded lies past the images.
  EXPECT_NO_THROW(e.bytes(begin, end - begin));
  for (const auto& s : e.sections()) {
    if (s.loaded() && s.size) {
      EXPECT_LE(s.addr + s.size, end) << s.name << " is loaded past the images";
    }
  }
  // An ELF loader loads exactly that and touches nothing above it (no zero fill of the buffers,
  // the zero-initialised data or the result area).
  std::vector<kest::test::ElfSegment> loads;
  for (const auto& seg : e.segments()) {
    if (seg.type == PT_LOAD) loads.push_back(seg);
  }
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].vaddr, begin);
  EXPECT_EQ(loads[0].paddr, begin);
  EXPECT_EQ(loads[0].filesz, end - begin);
  EXPECT_EQ(loads[0].memsz, end - begin);
  // The interface words of the vector page.
  EXPECT_EQ(e.word(begin + 0x40), 0x03DA0000u);
  EXPECT_EQ(e.word(begin + 0x50), 0x03DB0000u);
  // Code, read-only and initialised data within the budget.
  EXPECT_LE(e.sym("__data_end") - begin, 64u * 1024u);
}

TEST_P(Placement, ImagesFollowTheInitialisedDataFromA64KiBBoundary) {
  const ElfImage& e = *image_;
  const std::uint32_t data_end = e.sym("__data_end");
  const std::uint32_t first = begin_of(fw::kBst);
  EXPECT_EQ(first % 0x10000, 0u);
  EXPECT_GE(first, data_end);
  EXPECT_LT(first - data_end, 0x10000u) << "the images start at the first 64 KiB boundary";
  if (std::string(GetParam().name) != "programmer") {
    EXPECT_NE(e.word(data_end - 4), 0u) << "the stand-in's data ends in non-zero bytes";
  }
  EXPECT_TRUE(all_zero(e.bytes(data_end, first - data_end))) << "fill between data and images";
}

TEST_P(Placement, EveryImageIsPlacedByTheRules) {
  const ElfImage& e = *image_;
  std::uint32_t next = begin_of(fw::kBst);
  for (std::size_t i = 0; i < fw::kImageCount; ++i) {
    SCOPED_TRACE(fw::kImageNames[i]);
    const auto& file = (*files_)[i];
    const std::uint32_t b = begin_of(i), en = end_of(i);
    EXPECT_EQ(b, next);
    EXPECT_EQ(b % 2048, 0u);
    if (file.empty()) {
      EXPECT_EQ(en, b) << "an absent image has begin == end";
      continue;
    }
    const fw::Header h = fw::parse_header(file);
    ASSERT_EQ(file.size(), 256u + h.img_len) << "packed file and header disagree";
    const std::uint32_t padded = b + (256u + h.img_len + 2047u) / 2048u * 2048u;
    EXPECT_EQ(en, padded + 256u);
    EXPECT_EQ(en - b, fw::span(h.img_len));
    EXPECT_EQ(e.bytes(b, static_cast<std::uint32_t>(file.size())), file) << "header and body";
    EXPECT_TRUE(all_zero(e.bytes(b + 256u + h.img_len, en - (b + 256u + h.img_len)))) << "fill and end mark";
    EXPECT_TRUE(all_zero(e.bytes(en, padded + 2048u - en))) << "fill after the end mark";
    // The body's CRC over the placed bytes is the header's.
    const auto body = e.bytes(b + 256u, h.img_len);
    EXPECT_EQ(fw::crc32(body), h.crc32);
    next = padded + 2048u;
  }
  EXPECT_EQ(e.sym("__END_FIRMWARE_IMAGE__"), next);
  EXPECT_EQ(next % 2048, 0u);
}

TEST_P(Placement, HostLayoutModelMatchesTheAssembledPayload) {
  // The host tests lay images out with layout_payload; it must give the very bytes and label
  // offsets that the assembler and linker produce.
  const ElfImage& e = *image_;
  std::array<fw::Placed, fw::kImageCount> at{};
  const auto model = fw::layout_payload(*files_, &at);
  const std::uint32_t base = begin_of(fw::kBst);
  ASSERT_EQ(model.size(), e.sym("__END_FIRMWARE_IMAGE__") - base);
  EXPECT_TRUE(e.bytes(base, static_cast<std::uint32_t>(model.size())) == model);
  for (std::size_t i = 0; i < fw::kImageCount; ++i) {
    EXPECT_EQ(base + at[i].begin, begin_of(i)) << fw::kImageNames[i];
    EXPECT_EQ(base + at[i].end, end_of(i)) << fw::kImageNames[i];
  }
}

TEST_P(Placement, LinkTimeWordsAreReadOnlyCodeSectionWordsHoldingTheLabels) {
  const ElfImage& e = *image_;
  const kest::test::ElfSection* text = e.section(".text");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->flags & SHF_EXECINSTR);
  EXPECT_FALSE(text->flags & SHF_WRITE);
  for (std::size_t i = 0; i < fw::kImageCount; ++i) {
    for (const char* kind : {"begin", "end"}) {
      const std::string word = std::string(kind) + "_" + fw::kImageNames[i] + "_image";
      SCOPED_TRACE(word);
      const auto s = e.symbol(word);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(e.section_of(*s), text);
      EXPECT_EQ(s->size, 4u);
      EXPECT_EQ(s->value % 4, 0u);
      EXPECT_EQ(e.word(s->value), std::string(kind) == "begin" ? begin_of(i) : end_of(i));
    }
  }
}

TEST_P(Placement, RegionsAboveTheImageAreInOrderAndNotLoaded) {
  const ElfImage& e = *image_;
  const std::uint32_t end_image = e.sym("__END_FIRMWARE_IMAGE__");
  EXPECT_EQ(e.sym("__noinit_start"), end_image);
  EXPECT_GE(e.sym("__noinit_end") - e.sym("__noinit_start"), 3u * 1024u) << "the stand-in's buffers";
  // Every DMA buffer lies inside one 512 KiB window; the flash I/O buffer fills one.
  constexpr std::uint32_t kWindow = 512u * 1024u;
  for (const char* name : {".bss.dma.erase", ".bss.dma.fio", ".bss.dma.check", ".bss.dma.regs"}) {
    SCOPED_TRACE(name);
    const auto* sec = e.section(name);
    if (sec == nullptr) continue;  // an image without that buffer
    EXPECT_GE(sec->addr, e.sym("__bss_start"));
    EXPECT_LE(sec->addr + sec->size, e.sym("__bss_end"));
    if (sec->size != 0) {
      EXPECT_EQ(sec->addr / kWindow, (sec->addr + sec->size - 1) / kWindow);
    }
  }
  EXPECT_EQ(e.sym("__svc_stack_start") / kWindow, (e.sym("__svc_stack_end") - 1) / kWindow);
  EXPECT_EQ(e.sym("__bss_start"), e.sym("__noinit_end"));
  EXPECT_EQ(e.sym("__bss_start") % 4, 0u);
  EXPECT_EQ(e.sym("__bss_end") % 4, 0u);
  EXPECT_GE(e.sym("__bss_end") - e.sym("__bss_start"), 100u);

  struct Stack {
    const char* name;
    std::uint32_t size;
  };
  const Stack stacks[] = {{"svc", 32768}, {"irq", 256}, {"fiq", 256}, {"und", 256}, {"abt", 256}, {"sys", 32768}};
  std::uint32_t at = e.sym("__bss_end");
  for (const auto& s : stacks) {
    SCOPED_TRACE(s.name);
    const std::uint32_t lo = e.sym(std::string("__") + s.name + "_stack_start");
    const std::uint32_t hi = e.sym(std::string("__") + s.name + "_stack_end");
    EXPECT_GE(lo, at);
    // Packed, except that the supervisor stack may move up to a DMA window boundary.
    EXPECT_TRUE(lo - at < 8u || (std::string(s.name) == "svc" && lo % kWindow == 0)) << lo - at;
    EXPECT_EQ(hi - lo, s.size);
    EXPECT_EQ(hi % 8, 0u) << "stack tops are 8-byte aligned";
    at = hi;
  }
  EXPECT_EQ(e.sym("end"), e.sym("__sys_stack_end"));
  EXPECT_LE(e.sym("end"), 0x03DA0000u);
  EXPECT_EQ(e.sym("__memfwprog_result"), 0x03DA0000u);
  EXPECT_EQ(e.sym("__memfwprog_command"), 0x03DB0000u);

  // Nothing from the DMA buffers up is part of the loaded image.
  for (const char* name : {".bss.noinit", ".bss", ".stack", ".memfwprog"}) {
    const auto* s = e.section(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->type, static_cast<std::uint32_t>(SHT_NOBITS)) << name;
  }
  EXPECT_EQ(e.section(".memfwprog")->addr, 0x03DA0000u);
  EXPECT_EQ(e.section(".memfwprog")->size, 0x20000u);
}

TEST(PlacementOfDefaultSet, GivesTheDocumentedSpansAndFlagWords) {
  const Linked* linked = load(kSets[0]);
  ASSERT_NE(linked, nullptr) << "build the target first";
  const ElfImage* image_ = linked->elf.get();
  const auto* files_ = &linked->files;
  // Only when the target build embedded the host build's sample set.
  for (std::size_t i = 0; i < fw::kImageCount; ++i) {
    const std::string sample = std::string(KEST_FWIMAGE_DIR) + "/" + fw::kImageNames[i] + ".fw";
    if (!std::filesystem::exists(sample) || fw::read_file(sample) != (*files_)[i])
      GTEST_SKIP() << "the target build does not embed this build's sample set";
  }
  struct Row {
    std::size_t image;
    std::uint32_t span, flag_word;  // flag word of a successful run: span's low 24 bits
  };
  const Row rows[] = {
      {fw::kBst, 0x1100, 0x00001100},     {fw::kBld, 0x14900, 0x00014900},
      {fw::kPba, 0x103100, 0x00103100},   {fw::kSys, 0x56D900, 0x0056D900},
      {fw::kDsp, 0x4D7900, 0x004D7900},   {fw::kRom, 0x363900, 0x00363900},
      {fw::kLnx, 0x4E3900, 0x004E3900},   {fw::kDtb, 0x3100, 0x00003100},
      {fw::kRfs, 0x2800900, 0x00800900},
  };
  for (const auto& r : rows) {
    const std::uint32_t span = image_->word(image_->sym(std::string("end_") + fw::kImageNames[r.image] + "_image")) -
                               image_->word(image_->sym(std::string("begin_") + fw::kImageNames[r.image] + "_image"));
    EXPECT_EQ(span, r.span) << fw::kImageNames[r.image];
    EXPECT_EQ(span & 0xFFFFFFu, r.flag_word) << fw::kImageNames[r.image];
  }
}

// The raw image the host tool loads at 0x00100000 is the ELF's one loaded segment, byte for byte,
// and no C++ runtime library is in the link.
TEST(ProgrammerImage, RawBinaryIsTheLoadedSegmentAndNoCxxRuntimeIsLinked) {
  const Linked* linked = load(kSets[2]);
  ASSERT_NE(linked, nullptr) << "no kest_fwprog.elf in " << kTargetDir << ": build the target first";
  const ElfImage& e = *linked->elf;
  const std::uint32_t begin = e.sym("__BEGIN_FIRMWARE_IMAGE__");
  const std::uint32_t end = e.sym("__END_FIRMWARE_IMAGE__");
  const auto raw = fw::read_file(kTargetDir + "/kest_fwprog.bin");
  ASSERT_EQ(raw.size(), end - begin);
  EXPECT_TRUE(raw == e.bytes(begin, end - begin));
  const auto map = fw::read_file(kTargetDir + "/kest_fwprog.map");
  const std::string text(map.begin(), map.end());
  EXPECT_EQ(text.find("libstdc++"), std::string::npos);
  EXPECT_EQ(text.find("libsupc++"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sets, Placement, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<ImageSet>& p) { return std::string(p.param.name); });

}  // namespace
