// The branding refresh against a loopback server: the bootstrap request,
// values onto the screen and into the cache, and the conditional logo
// request with its 200 / 304 / 404-410 answers.
#include <gtest/gtest.h>

#include "branding/appearance.h"
#include "support/image_fixtures.h"
#include "support/loopback_server.h"
#include "support/scratch.h"

namespace launcher::branding {
namespace {

namespace fs = std::filesystem;

// The width of 4 is what the first-start test looks for in the slot, and the solid red differs
// from the blue picture used as the old logo in the full-disk test.
std::string red_png() { return test::make_png(test::solid_image(4, 2, {255, 0, 0, 255})); }

// Serves one bootstrap document and answers the logo with a fixed response.
struct Tenant {
  std::string bootstrap;  // empty: 500
  int logo_status = 200;
  std::string logo_body = red_png();
  // The date is padded with spaces so that the first-start test can see it recorded in trimmed
  // form.
  test::Headers logo_headers{{"Last-Modified", " Tue, 01 Apr 2025 10:00:00 GMT "}};

  // The handler reads the fields through `this` at each request, so a test may set them after
  // construction but has to do so before run(). The server is the last data member: it starts
  // after the fields exist and is destroyed before them, so no request can meet a field that is
  // gone.
  test::LoopbackServer server{[this](const test::RawRequest& req, test::Connection& conn) {
    if (req.path() == "/api/bootstrap/v3") {
      if (bootstrap.empty()) {
        conn.respond(500);
      } else {
        conn.respond(200, {{"Content-Type", "application/json"}}, bootstrap);
      }
    } else if (req.path() == "/logo.png") {
      // The date and the body go out with a 200 alone. With a 304 the refresh therefore gets no
      // Last-Modified and has to keep the date it already holds.
      conn.respond(logo_status, logo_status == 200 ? logo_headers : test::Headers{},
                   logo_status == 200 ? logo_body : "");
    } else {
      conn.respond(404);
    }
  }};

  std::string logo_url() const { return server.url() + "/logo.png"; }
  // The server records the bootstrap request as well, so a count of logo requests needs this
  // filter.
  std::vector<test::RawRequest> logo_requests() const {
    std::vector<test::RawRequest> out;
    for (auto& r : server.requests()) {
      if (r.path() == "/logo.png") out.push_back(r);
    }
    return out;
  }
};

// Each test gets a new fixture, but a loop inside one test reuses the folder, the reporter and the
// slot, so what one round leaves behind is still there in the next.
class RefreshTest : public ::testing::Test {
 protected:
  // The cached record comes from the test and is not loaded from the folder here, so a test that
  // needs "logo.bin" on disk has to write it as well.
  void run(const std::string& web_url, CachedAppearance cached) {
    run_branding_refresh(web_url, game_.path(), std::move(cached), reporter_, client_, slot_);
  }
  fs::path cache_file(const char* name) const { return appearance_cache_dir(game_.path()) / name; }
  ui::ProgressState state() const { return *reporter_.snapshot(); }

  test::ScratchDir game_;
  ui::ProgressReporter reporter_{ui::ProgressState{}, ui::RepaintFn{}};
  updater::HttpClient client_;
  ui::LogoSlot slot_;
};

// With an empty record there is no date to send and no old logo to keep, so everything checked
// below comes from the server or from the defaults.
TEST_F(RefreshTest, FirstStartFillsScreenAndCache) {
  Tenant t;
  // The raw strings need the delimiter `j`: the colour text rgb(0, 0, 255) is followed by a quote,
  // and that pair of characters would end a plain raw string early.
  t.bootstrap = R"j({"server": {"name": "  Kuzey  "}, "bootstrap": {"title": "Kuzey Şehri", "logo": ")j" +
                t.logo_url() +
                R"j(", "colors": {"primary": "#FF0000", "secondary": "rgb(0, 0, 255)", "accent": "navy"}}})j";
  // The two extra slashes must be dropped, or the request path would not equal "/api/bootstrap/v3"
  // below.
  run(t.server.url() + "//", {});

  // The bootstrap request and its headers.
  const auto requests = t.server.requests();
  ASSERT_FALSE(requests.empty());
  const test::RawRequest& boot = requests.front();
  EXPECT_EQ(boot.path(), "/api/bootstrap/v3");
  // Only the presence of `_t` is checked, not its value.
  EXPECT_TRUE(boot.query_param("_t").has_value());
  EXPECT_EQ(boot.header("User-Agent"), "Tavrik-Client-Updater/2.0");
  EXPECT_EQ(boot.header("Cache-Control"), "no-cache, no-store, max-age=0");
  EXPECT_EQ(boot.header("Pragma"), "no-cache");

  const ui::ProgressState s = state();
  EXPECT_EQ(s.title, "Kuzey Şehri");
  EXPECT_EQ(s.primary, (ui::Rgb{255, 0, 0}));
  EXPECT_EQ(s.secondary, (ui::Rgb{0, 0, 255}));
  EXPECT_EQ(s.accent, (ui::Rgb{90, 106, 120}));  // "navy" is rejected: default

  // This has to be an ASSERT, because the next line dereferences the image.
  ASSERT_NE(slot_.get()->image, nullptr);
  EXPECT_EQ(slot_.get()->image->width, 4);
  EXPECT_EQ(test::read_file(cache_file("logo.bin")), t.logo_body);
  const CachedAppearance next = load_cached_appearance(game_.path());
  // The record keeps the trimmed server name apart from the title, although the screen shows the
  // title when there is one.
  EXPECT_EQ(next.display_name, "Kuzey");
  EXPECT_EQ(next.title, "Kuzey Şehri");
  EXPECT_EQ(next.accent, (ui::Rgb{90, 106, 120}));
  EXPECT_EQ(next.logo_url, t.logo_url());
  EXPECT_EQ(next.logo_modified, "Tue, 01 Apr 2025 10:00:00 GMT");
  EXPECT_EQ(next.logo_bytes, t.logo_body);
  // The logo request was unconditional.
  ASSERT_EQ(t.logo_requests().size(), 1u);
  EXPECT_FALSE(t.logo_requests()[0].header("If-Modified-Since").has_value());
}

// A title of nothing but spaces counts as missing, so the server name takes its place. Without a
// logo entry the refresh asks for a fixed path on the tenant's own server, which Tenant answers
// with 404.
TEST_F(RefreshTest, ServerNameIsTheTitleAndTheDefaultLogoAddressIsUsed) {
  Tenant t;
  t.bootstrap = R"j({"server": {"name": "Kuzey"}, "bootstrap": {"title": "   "}})j";
  run(t.server.url(), {});
  EXPECT_EQ(state().title, "Kuzey");
  EXPECT_EQ(state().primary, (ui::Rgb{227, 227, 227}));
  bool asked_default = false;
  for (const auto& r : t.server.requests()) {
    asked_default = asked_default || r.path() == "/tenancy/assets/settings/general/logo.png";
  }
  EXPECT_TRUE(asked_default);
  // 404 for the logo there: nothing cached.
  EXPECT_FALSE(fs::exists(cache_file("logo.bin")));
  EXPECT_EQ(load_cached_appearance(game_.path()).logo_url, std::nullopt);
}

// The date is one day older than the one Tenant sends with a 200, so a test can tell from the
// record which of the two was kept.
CachedAppearance cached_with_logo(const std::string& url, std::string bytes) {
  CachedAppearance c;
  c.title = "Eski";
  c.logo_url = url;
  c.logo_modified = "Mon, 31 Mar 2025 09:00:00 GMT";
  c.logo_bytes = std::move(bytes);
  return c;
}

TEST_F(RefreshTest, NotModifiedKeepsTheCachedLogo) {
  Tenant t;
  t.bootstrap = R"j({"bootstrap": {"logo": ")j" + t.logo_url() + R"j("}})j";
  t.logo_status = 304;
  const std::string old_logo = red_png();
  test::write_file(cache_file("logo.bin"), old_logo);
  // The time is compared as well as the bytes, since rewriting the file with the same content
  // would otherwise go unnoticed.
  const auto mtime = fs::last_write_time(cache_file("logo.bin"));
  run(t.server.url(), cached_with_logo(t.logo_url(), old_logo));

  ASSERT_EQ(t.logo_requests().size(), 1u);
  EXPECT_EQ(t.logo_requests()[0].header("If-Modified-Since"), "Mon, 31 Mar 2025 09:00:00 GMT");
  EXPECT_EQ(test::read_file(cache_file("logo.bin")), old_logo);
  EXPECT_EQ(fs::last_write_time(cache_file("logo.bin")), mtime);
  EXPECT_NE(slot_.get()->image, nullptr);  // the cached logo stays on screen
  const CachedAppearance next = load_cached_appearance(game_.path());
  // The 304 carried no date, so this one can only come from the old record.
  EXPECT_EQ(next.logo_modified, "Mon, 31 Mar 2025 09:00:00 GMT");
  EXPECT_EQ(next.title, "Duskmoor");  // no title in the response: back to the default
}

TEST_F(RefreshTest, WithdrawnLogoIsRemoved) {
  // Both answers mean the logo is gone. The first round deletes the file, so each round writes it
  // again before the refresh.
  for (int status : {404, 410}) {
    SCOPED_TRACE(status);
    Tenant t;
    t.bootstrap = R"j({"bootstrap": {"logo": ")j" + t.logo_url() + R"j("}})j";
    t.logo_status = status;
    test::write_file(cache_file("logo.bin"), red_png());
    run(t.server.url(), cached_with_logo(t.logo_url(), red_png()));
    EXPECT_FALSE(fs::exists(cache_file("logo.bin")));
    // The record held a picture that decodes, so an empty slot shows that the withdrawn logo
    // leaves the screen as well as the disk.
    EXPECT_EQ(slot_.get()->image, nullptr);
    const CachedAppearance next = load_cached_appearance(game_.path());
    EXPECT_EQ(next.logo_url, std::nullopt);
    EXPECT_EQ(next.logo_modified, std::nullopt);
  }
}

// The record has a date, but its bytes cannot be shown. A conditional request could be answered
// with 304 and leave the launcher without a usable picture, so the date must not be sent.
TEST_F(RefreshTest, UndecodableCachedLogoMakesTheRequestUnconditional) {
  Tenant t;
  t.bootstrap = R"j({"bootstrap": {"logo": ")j" + t.logo_url() + R"j("}})j";
  run(t.server.url(), cached_with_logo(t.logo_url(), "not a picture"));
  ASSERT_EQ(t.logo_requests().size(), 1u);
  EXPECT_FALSE(t.logo_requests()[0].header("If-Modified-Since").has_value());
  EXPECT_EQ(test::read_file(cache_file("logo.bin")), t.logo_body);  // replaced by the download
}

TEST_F(RefreshTest, ServerErrorsKeepTheLogo) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // The two 200 rows show that the status alone is not enough: the body has to decode before it
  // may replace the stored logo. The other two fail by status, and neither counts as a withdrawal.
  const Case cases[] = {
      {"500", 500, ""}, {"200 undecodable", 200, "garbage"}, {"200 empty", 200, ""}, {"204", 204, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tenant t;
    t.bootstrap = R"j({"bootstrap": {"logo": ")j" + t.logo_url() + R"j("}})j";
    t.logo_status = c.status;
    t.logo_body = c.body;
    const std::string old_logo = red_png();
    test::write_file(cache_file("logo.bin"), old_logo);
    run(t.server.url(), cached_with_logo(t.logo_url(), old_logo));
    EXPECT_EQ(test::read_file(cache_file("logo.bin")), old_logo);
    EXPECT_NE(slot_.get()->image, nullptr);
    // The address stays recorded along with the file, so the two still belong together at the next
    // start.
    EXPECT_EQ(load_cached_appearance(game_.path()).logo_url, t.logo_url());
  }
}

// A full disk: the new logo shows, but "logo.bin" keeps the old one, so the
// record must keep naming the old one too. Otherwise every later request
// would be conditional, answered 304, and the new logo never stored.
TEST_F(RefreshTest, ALogoThatCouldNotBeStoredIsNotRecorded) {
  Tenant t;
  t.bootstrap = R"j({"bootstrap": {"logo": ")j" + t.logo_url() + R"j("}})j";
  // Blue and 2 by 2, so its bytes differ from the red logo the server sends and the file check
  // below can tell them apart.
  const std::string old_logo = test::make_png(test::solid_image(2, 2, {0, 0, 255, 255}));
  test::write_file(cache_file("logo.bin"), old_logo);
  // Writing "logo.bin.tmp" fails: a folder is in its place.
  fs::create_directories(cache_file("logo.bin.tmp") / "x");
  // The old address differs from the one in the bootstrap document, so the record shows which logo
  // it names.
  CachedAppearance cached = cached_with_logo("https://example.invalid/old.png", old_logo);
  run(t.server.url(), cached);

  ASSERT_EQ(t.logo_requests().size(), 1u);
  EXPECT_NE(slot_.get()->image, nullptr);
  EXPECT_EQ(test::read_file(cache_file("logo.bin")), old_logo);
  const CachedAppearance next = load_cached_appearance(game_.path());
  EXPECT_EQ(next.logo_url, "https://example.invalid/old.png");
  EXPECT_EQ(next.logo_modified, "Mon, 31 Mar 2025 09:00:00 GMT");
  EXPECT_EQ(next.title, "Duskmoor");  // the rest of the record is still refreshed
}

TEST_F(RefreshTest, UnreachableOrBrokenBootstrapRewritesNothing) {
  CachedAppearance cached = cached_with_logo("https://example.invalid/logo.png", red_png());
  // A real record is written first, so that the byte comparison in the loop would notice a
  // rewrite.
  ASSERT_TRUE(write_cached_appearance(game_.path(), cached));
  const std::string before = test::read_file(cache_file("appearance.json"));

  Tenant t;  // bootstrap answers 500
  Tenant garbled;
  garbled.bootstrap = "{not json";
  // The address is copied out of the block because the server ends with it. After that nothing is
  // expected to listen there, which gives the third kind of failure besides a 500 and broken JSON.
  std::string unreachable;
  {
    test::LoopbackServer gone([](const test::RawRequest&, test::Connection& c) { c.respond(200); });
    unreachable = gone.url();
  }
  for (const std::string& url : {t.server.url(), garbled.server.url(), unreachable}) {
    SCOPED_TRACE(url);
    run(url, cached);
    EXPECT_EQ(test::read_file(cache_file("appearance.json")), before);
    // This is the title a fresh ProgressState starts with: a failed refresh puts neither "Eski"
    // from the record nor the default "Duskmoor" on the screen.
    EXPECT_EQ(state().title, "GÜNCELLEME SİSTEMİ");
  }
  EXPECT_TRUE(t.logo_requests().empty());
  EXPECT_NE(slot_.get()->image, nullptr);  // step 1 still showed the cached logo
}

}  // namespace
}  // namespace launcher::branding
