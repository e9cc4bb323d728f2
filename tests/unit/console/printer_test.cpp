// The console printer, checked byte for byte through the host capture of its output.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "KestNonOS_UART.h"
#include "kest_console_capture.h"

using namespace std::string_literals;

namespace {

// Shows control and 8-bit bytes so a failing case says which byte differs.
std::string Visible(const std::string& bytes) {
  std::string out;
  // Iterating as unsigned char keeps bytes from 0x80 up positive, so %02x gives two digits (\xc1)
  // instead of a sign-extended word.
  for (unsigned char c : bytes) {
    // The backslash is escaped as well; otherwise the four printed characters \x41 would look the
    // same as an escaped byte.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// The call is stored as a closure because it must run after the capture has been cleared, and
// because the argument types differ from row to row. expected is a std::string so that it can hold
// NUL bytes.
struct Case {
  const char* what;
  std::function<int()> print;
  std::string expected;
};

// Runs the rows in order, clearing the shared capture before each so that no output carries over.
// Each call must return 0, whatever it prints. A mismatch is reported under the row's name and the
// remaining rows still run. Closures that capture locals by reference are fine here, since they
// are called before RunCases returns.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_capture_clear();
    EXPECT_EQ(c.print(), 0);
    EXPECT_EQ(Visible(console_capture()), Visible(c.expected));
  }
}

std::string Spaces(std::size_t n) { return std::string(n, ' '); }

TEST(ConsolePrinter, NumberConversions) {
  // The extremes matter most. INT_MIN has no positive int counterpart, so negating it as an int
  // would overflow. UINT_MAX in octal takes 11 digits, and '#' adds a leading 0 to make 12, the
  // longest number text in these rows. Unlike C, %X prints lower case and '#' adds its prefix to
  // zero too (0x0, 00). The width stands before '#', as in %14#o.
  RunCases({
      {"d zero", [] { return KestNonOS_UartPrintf("%d", 0); }, "0"},
      {"d negative", [] { return KestNonOS_UartPrintf("%d", -42); }, "-42"},
      {"d most negative", [] { return KestNonOS_UartPrintf("%d", INT_MIN); }, "-2147483648"},
      {"d most positive", [] { return KestNonOS_UartPrintf("%d", INT_MAX); }, "2147483647"},
      {"d minus one", [] { return KestNonOS_UartPrintf("%d", -1); }, "-1"},
      {"u max", [] { return KestNonOS_UartPrintf("%u", UINT_MAX); }, "4294967295"},
      {"u of a negative word", [] { return KestNonOS_UartPrintf("%u", -1); }, "4294967295"},
      {"u width", [] { return KestNonOS_UartPrintf("%5u", 7u); }, "    7"},
      {"x", [] { return KestNonOS_UartPrintf("%x", 255u); }, "ff"},
      {"X is lower case", [] { return KestNonOS_UartPrintf("%X", 255u); }, "ff"},
      {"x zero", [] { return KestNonOS_UartPrintf("%x", 0u); }, "0"},
      {"x max", [] { return KestNonOS_UartPrintf("%x", UINT_MAX); }, "ffffffff"},
      {"#x", [] { return KestNonOS_UartPrintf("%#x", 255u); }, "0xff"},
      {"#x zero keeps the prefix", [] { return KestNonOS_UartPrintf("%#x", 0u); }, "0x0"},
      {"#x max", [] { return KestNonOS_UartPrintf("%#x", UINT_MAX); }, "0xffffffff"},
      {"p zero", [] { return KestNonOS_UartPrintf("%p", 0u); }, "0x0"},
      {"p", [] { return KestNonOS_UartPrintf("%p", 0xDEADBEEFu); }, "0xdeadbeef"},
      {"P", [] { return KestNonOS_UartPrintf("%P", 0x1Fu); }, "0x1f"},
      {"o", [] { return KestNonOS_UartPrintf("%o", 8u); }, "10"},
      {"#o", [] { return KestNonOS_UartPrintf("%#o", 8u); }, "010"},
      {"#o zero", [] { return KestNonOS_UartPrintf("%#o", 0u); }, "00"},
      {"o max", [] { return KestNonOS_UartPrintf("%o", UINT_MAX); }, "37777777777"},
      {"#o max fills the whole digit buffer",
       [] { return KestNonOS_UartPrintf("%#o", UINT_MAX); }, "037777777777"},
      {"#o max right-justified",
       [] { return KestNonOS_UartPrintf("%14#o|", UINT_MAX); }, "  037777777777|"},
      {"# has no effect on d and u", [] { return KestNonOS_UartPrintf("%#d %#u", -5, 5u); },
       "-5 5"},
      {"upper-case d, u, o", [] { return KestNonOS_UartPrintf("%D %U %O", -3, 3u, 9u); },
       "-3 3 11"},
      {"l is accepted and ignored", [] { return KestNonOS_UartPrintf("%ld %lx", -7, 0xABu); },
       "-7 ab"},
      {"c keeps all eight bits of its low byte",
       [] { return KestNonOS_UartPrintf("%c", 0x1C1); }, "\xC1"},
      {"C", [] { return KestNonOS_UartPrintf("%C", 'k'); }, "k"},
      {"c ignores width, padding and '-'",
       [] { return KestNonOS_UartPrintf("[%5c][%-05c]", 'A', 'B'); }, "[A][B]"},
      {"percent", [] { return KestNonOS_UartPrintf("100%%"); }, "100%"},
      {"percent ignores its width", [] { return KestNonOS_UartPrintf("%5%"); }, "%"},
  });
}

TEST(ConsolePrinter, FillWidthAndFlagOrder) {
  // The rows pin down one fixed order: '-', then '0' or '.', then width or '*', then precision,
  // '#', 'l' and the conversion. A character out of that order ends the specification as an
  // unknown conversion, prints nothing, and the rest is plain text: in %#08x the '0' is dropped
  // and "8x" is printed. Fill goes in front of the finished text, so %05d of -5 is three zeros and
  // then "-5", where C gives -0005.
  RunCases({
      {"zero fill goes before the sign", [] { return KestNonOS_UartPrintf("%05d", -5); },
       "000-5"},
      {"zero fill goes before the prefix", [] { return KestNonOS_UartPrintf("%08p", 0x1Fu); },
       "00000x1f"},
      {"left-justified", [] { return KestNonOS_UartPrintf("%-5d|", 42); }, "42   |"},
      {"left-justified fill is spaces", [] { return KestNonOS_UartPrintf("%-05d|", 42); },
       "42   |"},
      {"left-justified prefix", [] { return KestNonOS_UartPrintf("%-7#x|", 255u); },
       "0xff   |"},
      {"'.' in the flag place is the zero flag", [] { return KestNonOS_UartPrintf("%.3d", 5); },
       "005"},
      {"precision has no effect on numbers", [] { return KestNonOS_UartPrintf("%5.3d", 5); },
       "    5"},
      {"'.' without digits is skipped", [] { return KestNonOS_UartPrintf("%5.x", 255u); },
       "   ff"},
      {"text as long as the width", [] { return KestNonOS_UartPrintf("%3d", -42); }, "-42"},
      {"text longer than the width", [] { return KestNonOS_UartPrintf("%2d", INT_MIN); },
       "-2147483648"},
      {"wide field", [] { return KestNonOS_UartPrintf("%40u|", 1u); }, Spaces(39) + "1|"},
      {"wide zero-filled field", [] { return KestNonOS_UartPrintf("%012x", 0xABCu); },
       "000000000abc"},
      {"star width", [] { return KestNonOS_UartPrintf("%*d|", 4, 7); }, "   7|"},
      {"star width with zero flag", [] { return KestNonOS_UartPrintf("%0*x|", 4, 0xAu); },
       "000a|"},
      {"negative star width: no fill, no left-justify",
       [] { return KestNonOS_UartPrintf("%*d|", -5, 42); }, "42|"},
      {"most negative star width", [] { return KestNonOS_UartPrintf("%*d|", INT_MIN, 42); },
       "42|"},
      {"'#' before the zero flag: '0' is an unknown conversion",
       [] { return KestNonOS_UartPrintf("%#08x", 1u); }, "8x"},
      {"'-' after the zero flag is an unknown conversion",
       [] { return KestNonOS_UartPrintf("%0-5d", 1); }, "5d"},
      {"width after '#' is an unknown conversion",
       [] { return KestNonOS_UartPrintf("%#6x", 1u); }, "x"},
      {"second 'l' is an unknown conversion", [] { return KestNonOS_UartPrintf("%lld", 5); },
       "d"},
      {"'L' is no 'l'", [] { return KestNonOS_UartPrintf("%Ld", 5); }, "d"},
      {"'#' after 'l' is an unknown conversion", [] { return KestNonOS_UartPrintf("%l#x", 1u); },
       "x"},
      {"unknown conversion prints nothing", [] { return KestNonOS_UartPrintf("a%qb"); }, "ab"},
  });
}

TEST(ConsolePrinter, StringConversion) {
  // Far longer than a console line, so a %s that went through a fixed line buffer would show up as
  // cut or damaged output.
  const std::string longText(5000, 'z');
  // A typed pointer makes the variadic call pass a real null pointer; a plain 0 would be passed as
  // an int.
  const char* nullText = nullptr;
  // Fill is the width less the full length of the string, even when precision cuts it: %10.3s of
  // "abcdef" gives 10 - 6 = 4 spaces and "abc", where C gives 7. A '.' right after '%' is read as
  // the zero flag, so %.*s with 4 and "ab" pads to "00ab" instead of cutting. String bytes lose
  // their top bit (0xC1 becomes 0x41), and the s suffix on the expected text keeps the NUL that
  // 0x80 turns into.
  RunCases({
      {"plain", [] { return KestNonOS_UartPrintf("%s", "abc"); }, "abc"},
      {"S", [] { return KestNonOS_UartPrintf("%S", "abc"); }, "abc"},
      {"null", [=] { return KestNonOS_UartPrintf("%s", nullText); }, "(nil)"},
      {"null right-justified", [=] { return KestNonOS_UartPrintf("%7s", nullText); },
       "  (nil)"},
      {"null left-justified", [=] { return KestNonOS_UartPrintf("%-7s|", nullText); },
       "(nil)  |"},
      {"null cut by precision, fill from full length",
       [=] { return KestNonOS_UartPrintf("%4.2s|", nullText); }, "(n|"},
      {"fill counts the full length although precision cuts",
       [] { return KestNonOS_UartPrintf("%10.3s", "abcdef"); }, "    abc"},
      {"precision zero prints only the fill", [] { return KestNonOS_UartPrintf("%5.0s|", "ab"); },
       "   |"},
      {"negative star precision prints only the fill",
       [] { return KestNonOS_UartPrintf("%4.*s|", -1, "ab"); }, "  |"},
      {"empty string is all fill", [] { return KestNonOS_UartPrintf("%5s|", ""); }, "     |"},
      {"'.0' is the zero flag and width 0", [] { return KestNonOS_UartPrintf("%.0s", "ab"); },
       "ab"},
      {"'.*' is the zero flag and a star width",
       [] { return KestNonOS_UartPrintf("%.*s", 4, "ab"); }, "00ab"},
      {"zero fill applies to strings", [] { return KestNonOS_UartPrintf("%05s", "ab"); },
       "000ab"},
      {"left-justified zero flag fills with spaces",
       [] { return KestNonOS_UartPrintf("%-05s|", "ab"); }, "ab   |"},
      {"star width and star precision", [] { return KestNonOS_UartPrintf("%*.*s|", 6, 2, "abcd"); },
       "  ab|"},
      {"name padded to 26", [] { return KestNonOS_UartPrintf("\r%-26s:\t", "SYSTEM_SW"); },
       "\rSYSTEM_SW" + Spaces(17) + ":\t"},
      {"name longer than 26 is not cut",
       [] { return KestNonOS_UartPrintf("%-26s|", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"); },
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123|"},
      {"long string", [&] { return KestNonOS_UartPrintf("<%s>", longText.c_str()); },
       "<" + longText + ">"},
      {"long string in a wider field",
       [&] { return KestNonOS_UartPrintf("%5003s", longText.c_str()); }, Spaces(3) + longText},
      {"long string cut by precision",
       [&] { return KestNonOS_UartPrintf("%1.4s", longText.c_str()); }, "zzzz"},
      {"string bytes are masked to 7 bits",
       [] { return KestNonOS_UartPrintf("%s", "\xC1\x80\xFF" "a"); }, "\x41\x00\x7F" "a"s},
  });
}

TEST(ConsolePrinter, ArgumentsAreTakenInOrderOfUse) {
  // The value printed by a trailing %d shows how many arguments were used before it. A rejected
  // conversion takes none, but a '*' already read has taken its own: %*q%d with 9 and 5 drops the
  // 9 and prints 5. With %*.*s the order is width, precision, string.
  RunCases({
      {"unknown conversion takes no argument", [] { return KestNonOS_UartPrintf("%q%d", 5); },
       "5"},
      {"'#0' takes no argument", [] { return KestNonOS_UartPrintf("%#08x%d", 7); }, "8x7"},
      {"'ll' takes no argument", [] { return KestNonOS_UartPrintf("%lld%d", 5); }, "d5"},
      {"star of an unknown conversion stays taken",
       [] { return KestNonOS_UartPrintf("%*q%d", 9, 5); }, "5"},
      {"star of '%' stays taken", [] { return KestNonOS_UartPrintf("%*%%d", 3, 4); }, "%4"},
      {"star width before star precision before the value",
       [] { return KestNonOS_UartPrintf("%*.*s%d", 3, 1, "xyz", 8); }, "x8"},
      {"star precision of a number is taken and ignored",
       [] { return KestNonOS_UartPrintf("%4.*d|%d", 1, 12345, 6); }, "12345|6"},
      {"mixed", [] { return KestNonOS_UartPrintf("%s=%d/%u/%x/%c", "k", -1, 2u, 0x3Fu, 'z'); },
       "k=-1/2/3f/z"},
  });
}

TEST(ConsolePrinter, PlainTextAndLineEnds) {
  std::string longFormat;
  for (int i = 0; i < 400; ++i) {
    const char c = static_cast<char>('!' + i % 90);
    // '!' + i % 90 runs from '!' to 'z' and meets '%' whenever i % 90 is 4. That character would
    // start a specification and break the comparison with the format itself, so '+' takes its
    // place.
    longFormat.push_back(c == '%' ? '+' : c);
  }
  // Bytes of the format pass through with all eight bits, in contrast to bytes printed through %s,
  // which are masked to seven. Line ends go out as written, with no carriage return added.
  RunCases({
      {"empty format", [] { return KestNonOS_UartPrintf(""); }, ""},
      {"line ends are not translated", [] { return KestNonOS_UartPrintf("a\nb\r\nc\r"); },
       "a\nb\r\nc\r"},
      {"progress rewrites the line", [] { return KestNonOS_UartPrintf("\rprogress: %d", 50); },
       "\rprogress: 50"},
      {"format bytes keep all eight bits", [] { return KestNonOS_UartPrintf("\xC1\xFF\x80"); },
       "\xC1\xFF\x80"},
      {"escape sequence", [] { return KestNonOS_UartPrintf("\x1b[4l\r\n"); }, "\x1b[4l\r\n"},
      {"long plain format", [&] { return KestNonOS_UartPrintf(longFormat.c_str()); }, longFormat},
      {"compare failure line",
       [] { return KestNonOS_UartPrintf("0x%08x != 0x%08x failed!", 0x1234u, 0xABCDu); },
       "0x00001234 != 0x0000abcd failed!"},
  });
}

// A text formatted by snprintf and then passed as the format prints exactly that text.
TEST(ConsolePrinter, PreformattedLineIsPrintedAsIs) {
  const struct {
    const char* format;
    unsigned value;
  } lines[] = {
      {"\r\n\t crc32: 0x%08x\r\n", 0xCAFEF00Du},
      {"\t version: %d.%d\r\n", 1u},
      {"\t length: %u bytes\r\n", 4294967295u},
      {"\t flag: 0x%x\r\n", 0x00800900u},
  };
  for (const auto& line : lines) {
    char buffer[64];
    // The value is passed twice because the version line has two conversions; for the others,
    // snprintf ignores the extra argument.
    std::snprintf(buffer, sizeof buffer, line.format, line.value, line.value);
    SCOPED_TRACE(Visible(buffer));
    console_capture_clear();
    // Using the buffer as the format works because none of these lines has a '%' left after
    // formatting, so the printer looks for no arguments.
    EXPECT_EQ(KestNonOS_UartPrintf(buffer), 0);
    EXPECT_EQ(Visible(console_capture()), Visible(buffer));
  }
}

// A format that ends inside a specification stops there, and nothing past its NUL is read: each
// format lives in a heap block of exactly its size, so a read past the end trips the sanitizer.
TEST(ConsolePrinter, FormatEndingInsideASpecificationStops) {
  // Between them the endings stop after '%', after each flag, in a width, at a star, after the
  // dot, in a precision, after '#' and after 'l'. The last one passes through every stage before
  // it runs out.
  const char* endings[] = {"%", "%-", "%0", "%.", "%-0", "%-.", "%5", "%12", "%*", "%5.",
                           "%5.3", "%.*", "%5.*", "%#", "%l", "%#l", "%-0*.*#l"};
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    const std::string text = std::string("ab") + ending;
    // One byte more than the text, for the NUL that the memcpy brings along, and no slack after
    // it; spare room would hide a read past the end.
    std::unique_ptr<char[]> format(new char[text.size() + 1]);
    std::memcpy(format.get(), text.c_str(), text.size() + 1);
    console_capture_clear();
    // 3 and 4 supply the stars, of which an ending has at most two. Endings with fewer stars leave
    // the rest unused.
    EXPECT_EQ(KestNonOS_UartPrintf(format.get(), 3, 4), 0);
    // The text before the specification must still appear, and the unfinished specification adds
    // neither fill nor characters.
    EXPECT_EQ(console_capture(), "ab");
  }
}

// ---- Agreement with the C library on the formats where the two dialects coincide. ----

template <typename... Args>
void ExpectSameAsSnprintf(const char* format, Args... args) {
  // Room for the longest text compared here, a 3000-character string in a 3010-wide field plus a
  // bar.
  char expected[6000];
  const int n = std::snprintf(expected, sizeof expected, format, args...);
  ASSERT_GE(n, 0);
  // snprintf returns the length it needed, even when it cut the text. Without this check, building
  // the string from n below could read past the array.
  ASSERT_LT(static_cast<std::size_t>(n), sizeof expected);
  console_capture_clear();
  EXPECT_EQ(KestNonOS_UartPrintf(format, args...), 0);
  EXPECT_EQ(Visible(console_capture()), Visible(std::string(expected, static_cast<std::size_t>(n))))
      << "format \"" << Visible(format) << "\"";
}

TEST(ConsolePrinterAgreesWithSnprintf, SignedDecimal) {
  const int values[] = {0, 1, -1, 7, -42, 1000000, -1000000, INT_MAX, INT_MIN};
  // %-05d belongs here despite its zero flag: in both dialects '-' wins and the fill is spaces on
  // the right, so a sign causes no difference.
  const char* anySign[] = {"%d", "%1d", "%5d", "%12d", "%-5d|", "%-12d|", "%-05d|"};
  // Zero fill agrees only while there is no sign to put it in front of.
  const char* nonNegative[] = {"%05d", "%012d", "%03d"};
  for (int v : values) {
    for (const char* f : anySign) ExpectSameAsSnprintf(f, v);
    // ~v is -v - 1, so each pair holds one negative and one non-negative number, and INT_MIN is
    // paired with INT_MAX without overflow.
    ExpectSameAsSnprintf("[%d,%d]", v, ~v);
    // For -42, %05d gives -0042 in C but 00-42 from the printer, so negative values are left out
    // of the zero-filled formats.
    if (v >= 0) {
      for (const char* f : nonNegative) ExpectSameAsSnprintf(f, v);
    }
  }
}

TEST(ConsolePrinterAgreesWithSnprintf, UnsignedOctalHex) {
  // Values on both sides of a digit-count change (7 and 8 in octal, 9 and 10 in decimal, 15 and 16
  // in hex), and ones with the top bit set, which would go wrong if handled as signed.
  const unsigned values[] = {0u, 1u, 7u, 8u, 9u, 10u, 15u, 16u, 255u, 0x1234u, 0x80000000u,
                             0xFFFFFFFFu};
  const char* formats[] = {"%u", "%10u", "%-10u|", "%010u", "%x", "%8x", "%08x",
                           "%-8x|", "0x%08x", "%o", "%12o", "%-12o|", "%012o"};
  // The alternate forms agree except for 0, where the C library prints no prefix.
  const char* alternate[] = {"%#x", "%#o", "%-14#x|"};
  // Matched with alternate index by index, so both arrays must keep the same order and length. The
  // last pair differs because C wants '#' among the flags, before the width, while the printer
  // takes it after the width.
  const char* alternateC[] = {"%#x", "%#o", "%-#14x|"};
  for (unsigned v : values) {
    for (const char* f : formats) ExpectSameAsSnprintf(f, v);
    if (v != 0) {
      // Compared by hand instead of through ExpectSameAsSnprintf, since that helper gives both
      // sides the same format string.
      for (std::size_t i = 0; i < std::size(alternate); ++i) {
        char expected[64];
        std::snprintf(expected, sizeof expected, alternateC[i], v);
        console_capture_clear();
        KestNonOS_UartPrintf(alternate[i], v);
        EXPECT_EQ(console_capture(), expected) << alternate[i] << " of " << v;
      }
    }
  }
}

TEST(ConsolePrinterAgreesWithSnprintf, StringsCharactersAndPercent) {
  const std::string longText(3000, 'q');
  // Plain ASCII texts, because the printer masks string bytes to seven bits and C does not. The
  // empty one makes a field of pure fill, and the 3000-character one meets a width equal to its
  // length and one 10 wider.
  const char* texts[] = {"", "a", "abc", "EMMC BOOTSTRAP", "0123456789012345678901234567890123456789",
                         longText.c_str()};
  const char* formats[] = {"%s", "%10s", "%-10s|", "%-26s|", "%3s", "\r%-26s:\t",
                           "Program %s to EMMC ...", "%3000s", "%-3010s|"};
  for (const char* t : texts) {
    for (const char* f : formats) ExpectSameAsSnprintf(f, t);
  }
  // With a precision the two agree while the precision does not cut the text, or the width
  // is no wider than the precision.
  ExpectSameAsSnprintf("%10.3s|", "abc");
  // Precision 5 exceeds the three characters, so nothing is cut and both sides add 7 spaces after
  // the text.
  ExpectSameAsSnprintf("%-10.5s|", "abc");
  // The text is cut, but the width of 2 asks for no fill whether it is measured against the full 6
  // characters or the 3 printed. With a width of 10 the two would differ, 4 spaces against 7.
  ExpectSameAsSnprintf("%2.3s|", "abcdef");
  ExpectSameAsSnprintf("%1.1s|", "xyz");
  ExpectSameAsSnprintf("%*s|", 6, "ab");
  // Left-justification comes from the '-' flag with a positive star. A negative star is left out,
  // because C reads it as '-' plus a width while the printer applies no width at all.
  ExpectSameAsSnprintf("%-*s|", 6, "ab");
  // C converts the %c argument to unsigned char, so 0x1C1 comes out as the byte 0xC1 on both
  // sides.
  ExpectSameAsSnprintf("%c%c%c", 'o', 'k', 0x1C1);
  ExpectSameAsSnprintf("100%%");
  ExpectSameAsSnprintf("\rprogress: %d", 100);
  ExpectSameAsSnprintf("%s=%d (0x%x) %u%% %c", "sectors", -3, 0xBEEFu, 42u, '!');
  ExpectSameAsSnprintf("0x%08x != 0x%08x failed!", 0x1234u, 0xABCDu);
}

}  // namespace
