// The platform seam on each platform: the input reads the bytes as stored,
// and the scan's buffer is what it promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "console.h"
#include "input.h"
#include "machine.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Line ends and 0x1A come through untouched: no text-mode translation, and
// every byte counted in the length is delivered, also across small reads.
TEST(OpenInput, ReadsTheBytesAsStored) {
  const TempDir dir("bytes");
  const fs::path path = dir.path() / "input";
  const std::string stored("a\r\n\0\r\r\n\x1a\0b\n\x1a", 12);
  std::ofstream(path, std::ios::binary) << stored;
  {
    const std::unique_ptr<platform::Input> input = platform::open_input(path.string().c_str());
    ASSERT_TRUE(input);
    EXPECT_EQ(input->length(), static_cast<std::int64_t>(stored.size()));
    std::string read;
    unsigned char block[5];
    for (std::ptrdiff_t got; (got = input->read(block)) > 0;)
      read.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
    EXPECT_EQ(read, stored);
  }
}

// Sizes below, at and above the unit the buffer may be mapped in, with a head
// of small pages or none, and one larger than the buffer.
TEST(ScanBuffer, IsPageAlignedAndWritableToItsEnd) {
  for (const std::size_t head : {std::size_t{0}, std::size_t{64} << 10, std::size_t{8} << 20}) {
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{1} << 20, (std::size_t{3} << 20) + 1}) {
      const platform::ScanBuffer buffer(size, head);
      const std::span<unsigned char> bytes = buffer.bytes();
      ASSERT_EQ(bytes.size(), size);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % 4096, 0u) << size;
      std::fill(bytes.begin(), bytes.end(), 0xa5);
      EXPECT_EQ(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), 0xa5)), size)
          << size << ", head " << head;
    }
  }
}

// An input that cannot be had says why in the system's words, as a line's
// reason: no closing period or line end.
TEST(OpenInput, SaysWhyItCannotBeHad) {
  const TempDir dir("why");
  fs::create_directory(dir.path() / "adir");
  struct Row {
    fs::path name;
    std::string_view on_linux;
  };
  const Row rows[] = {{.name = dir.path() / "missing", .on_linux = "No such file or directory"},
                      {.name = dir.path() / "adir", .on_linux = "Is a directory"},
                      {.name = "", .on_linux = "No such file or directory"}};
  for (const Row& row : rows) {
    platform::Failure why;
    EXPECT_FALSE(platform::open_input(row.name.string().c_str(), &why)) << row.name;
    char words[256];
    const std::string_view said = platform::describe(why, words);
#ifdef _WIN32
    ASSERT_FALSE(said.empty()) << row.name;
    EXPECT_EQ(std::string_view(". \r\n").find(said.back()), std::string_view::npos) << said;
#else
    EXPECT_EQ(said, row.on_linux) << row.name;
#endif
  }
}

#ifdef _WIN32
// The console's output code page that says how a name's upper bytes are
// shown: UTF-8; one byte a character only where every byte from 0xA1 up
// shows as itself; none from 0x80 up in the OEM pages, whose 0xFF shows as a
// space, the pages with marks of direction or bytes unassigned, and the
// pages of double bytes.
TEST(StderrCharset, FollowsTheConsolesCodePage) {
  struct Row {
    unsigned page;
    Charset charset;
  };
  using enum Charset;
  const Row rows[] = {{65001, utf8},     {0, eight_bit},     {1252, eight_bit},  {1250, eight_bit},
                      {1251, eight_bit}, {28591, eight_bit}, {20866, eight_bit}, {437, ascii},
                      {850, ascii},      {866, ascii},       {1253, ascii},      {1255, ascii},
                      {1256, ascii},     {1257, ascii},      {874, ascii},       {932, ascii},
                      {936, ascii},      {12345, ascii}};
  for (const Row& row : rows)
    EXPECT_EQ(platform::charset_of_code_page(row.page), row.charset) << row.page;
}
#endif

#ifndef _WIN32
// The locale that says how a name's upper bytes are shown: the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty, as the C library takes
// them: UTF-8 in any spelling; one byte a character for the sets known to be
// so; no byte from 0x80 up a character in the C locale, named or when none is
// set, and for any other set or a name without one.
TEST(StderrCharset, FollowsTheLocale) {
  struct Row {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    Charset charset;
  };
  using enum Charset;
  const Row rows[] = {
      {nullptr, nullptr, nullptr, ascii},
      {nullptr, nullptr, "C", ascii},
      {nullptr, nullptr, "POSIX", ascii},
      {"C", nullptr, "en_US.UTF-8", ascii},
      {"", "", "", ascii},
      {nullptr, nullptr, "en_US.UTF-8", utf8},
      {nullptr, nullptr, "de_DE.utf8@euro", utf8},
      {nullptr, nullptr, "C.UTF-8", utf8},
      {nullptr, nullptr, "C.UTF-8.x", ascii},
      {nullptr, nullptr, "sr_RS@latin.UTF-8", ascii},  // a modifier's dot, no set
      {nullptr, nullptr, "de_DE.UTF-8@euro.x", utf8},
      {nullptr, nullptr, "en_US.ISO-8859-1-named-at-length", ascii},
      {nullptr, nullptr, "en_US.CP1259", ascii},
      {nullptr, nullptr, "en_US.windows-1252", eight_bit},
      {nullptr, nullptr, "en_US", ascii},  // Latin-1 here, EUC-JP for ja_JP: either
      {nullptr, nullptr, "garbage", ascii},
      {nullptr, nullptr, "en_US.ISO-8859-1", eight_bit},
      {nullptr, nullptr, "en_US.iso88591", eight_bit},
      {nullptr, nullptr, "uk_UA.koi8u", eight_bit},
      {nullptr, nullptr, "be_BY.CP1251", eight_bit},
      {nullptr, nullptr, "ka_GE.GEORGIAN-PS", eight_bit},
      // Sets with bytes unassigned, marks of direction or ASCII look-alikes.
      {nullptr, nullptr, "th_TH.TIS-620", ascii},
      {nullptr, nullptr, "he_IL.ISO-8859-8", ascii},
      {nullptr, nullptr, "ar_SA.CP1256", ascii},
      {nullptr, nullptr, "el_GR.ISO-8859-7", ascii},
      {nullptr, nullptr, "lt_LT.windows-1257", ascii},
      {nullptr, nullptr, "hy_AM.ARMSCII-8", ascii},
      {nullptr, nullptr, "tg_TJ.KOI8-T", ascii},
      {nullptr, nullptr, "ja_JP.eucJP", ascii},
      {nullptr, nullptr, "zh_CN.GB18030", ascii},
      {nullptr, nullptr, "zh_TW.Big5", ascii},
      {nullptr, "fr_FR.ISO-8859-15@euro", "en_US.UTF-8", eight_bit},
      {"en_US.UTF-8", "fr_FR.ISO-8859-15", "ru_RU.KOI8-R", utf8},
      {"", "ru_RU.KOI8-R", "en_US.UTF-8", eight_bit},
  };
  const char* const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* value = std::getenv(names[i])) saved[i] = value;
  for (const Row& row : rows) {
    const char* const values[] = {row.lc_all, row.lc_ctype, row.lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr)
        ::setenv(names[i], values[i], 1);
      else
        ::unsetenv(names[i]);
    }
    EXPECT_EQ(platform::stderr_charset(), row.charset)
        << (row.lc_all ? row.lc_all : "-") << " " << (row.lc_ctype ? row.lc_ctype : "-") << " "
        << (row.lang ? row.lang : "-");
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i])
      ::setenv(names[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
}
#endif

}  // namespace
