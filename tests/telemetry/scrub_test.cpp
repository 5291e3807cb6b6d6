// redact and fingerprint_text on the texts the launcher actually produces.
#include "telemetry/scrub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell/config/build_config.h"

namespace launcher::telemetry {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(FingerprintText, NormalisesVariableParts) {
  const Case cases[] = {
      {"Dosya /Users/oyuncu/Oyun/duskdata.bin açılamadı (kod 32)", "Dosya <path> açılamadı (kod #)"},
      {"zip açılamadı: 12 bytes at 0x1F", "zip açılamadı: # bytes at <hex>"},
      {"GET 'x' failed", "GET <s> failed"},
      {"GET \"a b\" failed", "GET <s> failed"},
      {"3.1.2 sürüm", "#.#.# sürüm"},
      {"abc123 değer", "<hex> değer"},
      {"see /tmp", "see /tmp"},
      {"path:/usr/local/bin/x", "pat<path>"},
      {"C:\\Oyun\\data.bin bozuk", "<path> bozuk"},
      {"id 123e4567-e89b-12d3-a456-426614174000 yok", "id <guid> yok"},
      {"  a \t\r\n  b\n", "a b"},
      {"İşlem 7 dosya", "İşlem # dosya"},
      // Decomposed (NFD), as macOS gives file names: a combining mark is no
      // word character to the patterns, so the text is composed first.
      {"Dosya /Users/oyuncu/Masau\xCC\x88stu\xCC\x88/s\xCC\xA7ifre.bin ac\xCC\xA7\xC4\xB1lamad\xC4\xB1",
       "Dosya <path> açılamadı"},
      {"I\xCC\x87s\xCC\xA7lem 7 dosya", "İşlem # dosya"},
      {"\"gu\xCC\x88ncelleme\" 12 kez", "<s> # kez"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fingerprint_text(c.input), c.expected) << c.input;
}

TEST(FingerprintText, ErrorLinesDifferingInNumbersShareAFingerprint) {
  EXPECT_EQ(fingerprint_text("3 dosya indirilemedi"), fingerprint_text("7 dosya indirilemedi"));
  EXPECT_EQ(fingerprint_text("/a/b/c.bin yok"), fingerprint_text("/x/y.bin yok"));
}

TEST(FingerprintText, CutsToCharactersNotBytes) {
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "ş";
  const std::string fp = fingerprint_text(long_text);
  EXPECT_EQ(char_count(fp), 120u);
  EXPECT_EQ(fp.size(), 240u);  // two bytes per "ş", none cut in half
}

TEST(Redact, RemovesSecrets) {
  const Case cases[] = {
      {"login password=hunter2 ok", "login password=*** ok"},
      {"password = \"a b c\" sonra", "password = *** sonra"},
      {"api-key: 'x y', next", "api-key: ***, next"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: *** ***"},
      {"got bearer tok123 back", "got Bearer *** back"},
      {"key 0123456789abcdef0123456789abcdef end", "key <hex> end"},
      {"short 0123456789abcdef0123456789abcde end", "short 0123456789abcdef0123456789abcde end"},
      {"Dosya /Users/oyuncu/x.bin (kod 32)", "Dosya /Users/oyuncu/x.bin (kod 32)"},
      // Decomposed text leaves composed, and scrubs as its composed form does.
      {"klaso\xCC\x88ru\xCC\x88 password=g\xCC\x86izli ok", "klasörü password=*** ok"},
      {"s\xCC\xA7token=değer", "ştoken=değer"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.input;
}

TEST(Nfc, ComposesWhatIsDecomposed) {
  const Case cases[] = {
      {"", ""},
      {"açılamadı İşlem", "açılamadı İşlem"},
      {"Masau\xCC\x88stu\xCC\x88", "Masaüstü"},
      {"\xC3\xA7\xCC\x81", "\xE1\xB8\x89"},  // ç + acute: the mark joins a two-byte letter
      {"\xCC\x88x", "\xCC\x88x"},            // a mark with nothing before it stays
      {"\xE2\x84\xA6 ohm", "\xCE\xA9 ohm"},  // a sign that is another letter in NFC
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(nfc(c.input), c.expected) << c.input;
}

TEST(HomeFolder, OnlyAWholePathPrefixBecomesATilde) {
  const Case cases[] = {
      {"/Users/ali/Oyun/x.bin", "~/Oyun/x.bin"},
      {"Dosya /Users/ali açılamadı", "Dosya ~ açılamadı"},
      {"'/Users/ali/x' ve /Users/ali/y", "'~/x' ve ~/y"},
      {"file:///Users/ali/x", "file://~/x"},
      {"/Users/alice/x", "/Users/alice/x"},
      {"/Users/ali.old/x", "/Users/ali.old/x"},
      {"/Users/aliş/x", "/Users/aliş/x"},
      {"/data/Users/ali/x", "/data/Users/ali/x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_home_folder(c.input, "/Users/ali"), c.expected) << c.input;
}

// The account running the tests: its home folder never leaves the machine.
TEST(HomeFolder, EverySentTextHidesTheAccountsHome) {
  const char* env = std::getenv("HOME");
  if (env == nullptr || std::string_view(env).size() <= 1) GTEST_SKIP() << "no home folder";
  const std::string home = env;
  EXPECT_EQ(redact("Dosya " + home + "/Oyun/duskdata.bin açılamadı"), "Dosya ~/Oyun/duskdata.bin açılamadı");
  EXPECT_EQ(fingerprint_text("Dosya " + home + "/Oyun/duskdata.bin açılamadı"), "Dosya ~<path> açılamadı");
}

TEST(Scrubbing, ThePatternsCompile) { EXPECT_TRUE(scrubbing_ready()); }

TEST(Redact, CutsLongTextsTo2000Characters) {
  const std::string ascii(2500, 'x');
  EXPECT_EQ(redact(ascii), std::string(2000, 'x') + "...");
  EXPECT_EQ(redact(std::string(2000, 'y')), std::string(2000, 'y'));
  std::string turkish;
  for (int i = 0; i < 2500; ++i) turkish += "ğ";
  const std::string cut = redact(turkish);
  EXPECT_EQ(char_count(cut), 2003u);
  EXPECT_TRUE(cut.ends_with("ğ..."));
}

TEST(Redact, ReplacesInvalidUtf8InsteadOfFailing) {
  const std::string bad = std::string("a\xFF") + "b\xC3" + "\xE2\x82" + " password=\xC0x";
  const std::string out = redact(bad);
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD password=***");
  EXPECT_EQ(fingerprint_text(std::string("\xF5\x80 12")), "\xEF\xBF\xBD\xEF\xBF\xBD #");
}

TEST(Redact, NeverLetsTheBuildsTokensThrough) {
  // The tokens are letters and digits after a fixed prefix: no pattern knows them.
  for (const std::string_view token : {config::kFilelistToken, config::kSelfUpdateToken}) {
    const std::string text = "istek basarisiz (token " + std::string(token) + ") tekrar";
    EXPECT_EQ(redact(text).find(token), std::string::npos) << token;
    EXPECT_EQ(fingerprint_text(text).find(token.substr(0, 30)), std::string::npos) << token;
    EXPECT_EQ(redact(std::string(token)), "***");
  }
  // A token straddling the 2000-character cut is removed before the cut.
  const std::string padded = std::string(1990, 'a') + " " + std::string(config::kFilelistToken);
  EXPECT_EQ(redact(padded).find(config::kFilelistToken.substr(0, 9)), std::string::npos);
}

TEST(Redact, LongInputsGiveTheSameResultAsTheirPrefix) {
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "satır ş 12 ";
  EXPECT_EQ(redact(huge), std::string(first_chars(huge, 2000)) + "...");
  EXPECT_EQ(fingerprint_text(huge), fingerprint_text(first_chars(huge, 300)));
  // Many tokens shrink to "***" each: the result still reaches 2000 characters
  // and holds no piece of a token.
  std::string tokens;
  while (tokens.size() < 200000) tokens += std::string(config::kSelfUpdateToken) + " ";
  const std::string out = redact(tokens);
  EXPECT_EQ(char_count(out), 2003u);
  EXPECT_EQ(out.find("tavrik"), std::string::npos);
}

}  // namespace
}  // namespace launcher::telemetry
