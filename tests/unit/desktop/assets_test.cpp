/*
 * Checks the table that answers the page's requests: how a URI is matched to a stored file, which
 * status, type and policy header come back, which URIs count as the app's own, and how a table is
 * filled from a GResource bundle. Most lookups run on the small table from page(). The last test
 * builds a real bundle in a temporary folder, so it needs glib-compile-resources to be installed.
 */
#include "desktop/assets.h"

#include <gio/gio.h>

#include <string>

#include <gtest/gtest.h>

#include "os/process.h"
#include "support/temp_home.h"

namespace helmwise::desktop {
namespace {

// Names are stored without a leading slash and in decoded form, so "assets/group qr.png" has a
// real space.
AssetTable page() {
  AssetTable table;
  table.add("index.html", "<!doctype html><title>Helmwise</title>");
  table.add("main.js", "export {};");
  table.add("styles.css", "body{}");
  // The length is given because the content has a NUL in it; without it the string would end after
  // PNG, at four bytes instead of six.
  table.add("assets/helmwise-icon-32.png", std::string("\x89PNG\0\1", 6));
  table.add("assets/group qr.png", "qr");
  return table;
}

// A missing header gives an empty string, which then fails the comparison with the policy text.
std::string header(const AssetResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

TEST(Assets, ServesTheTableAndNothingElse) {
  struct Case {
    const char* uri;
    int status;
    const char* mime;
    std::string body;
  };
  // Query and fragment are dropped before the lookup, so styles.css?v=0.9.16#top finds styles.css,
  // and %20 is decoded to a space. After that the name must match exactly: case counts, a folder
  // has no index page, and "." or ".." segments are not resolved, even where the result would be a
  // stored file. Another host or scheme gets the same 404.
  const Case cases[] = {
      {"helmwise://app/index.html", 200, "text/html; charset=utf-8",
       "<!doctype html><title>Helmwise</title>"},
      {"helmwise://app/main.js?v=0.9.16", 200, "text/javascript; charset=utf-8", "export {};"},
      {"helmwise://app/styles.css?v=0.9.16#top", 200, "text/css; charset=utf-8", "body{}"},
      {"helmwise://app/assets/helmwise-icon-32.png", 200, "image/png",
       std::string("\x89PNG\0\1", 6)},
      {"helmwise://app/assets/group%20qr.png", 200, "image/png", "qr"},
      {"helmwise://app/missing.js?v=0.9.16", 404, "text/plain; charset=utf-8", "Not Found"},
      {"helmwise://app/", 404, "text/plain; charset=utf-8", "Not Found"},
      {"helmwise://app/assets/", 404, "text/plain; charset=utf-8", "Not Found"},
      {"helmwise://app/Index.html", 404, "text/plain; charset=utf-8", "Not Found"},
      {"helmwise://app/./index.html", 404, "text/plain; charset=utf-8", "Not Found"},
      {"helmwise://app/assets/../index.html", 404, "text/plain; charset=utf-8", "Not Found"},
      {"helmwise://other/index.html", 404, "text/plain; charset=utf-8", "Not Found"},
      {"https://app/index.html", 404, "text/plain; charset=utf-8", "Not Found"},
  };
  AssetTable table = page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    AssetResponse response = table.serve(c.uri);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.mime, c.mime);
    EXPECT_EQ(response.body, c.body);
    // Every answer, a 404 too, carries the policy.
    EXPECT_EQ(header(response, "Content-Security-Policy"), kContentSecurityPolicy);
  }
}

TEST(Assets, PolicyAllowsOnlyTheAppItself) {
  std::string policy(kContentSecurityPolicy);
  for (const char* directive : {"default-src 'self'", "script-src 'self'", "style-src 'self'",
                                "img-src 'self' data: blob:", "connect-src 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  // "http" covers https as well, and "*" catches a wildcard anywhere in the policy.
  for (const char* loophole : {"unsafe-inline", "unsafe-eval", "http", "*"}) {
    EXPECT_EQ(policy.find(loophole), std::string::npos) << loophole;
  }
}

TEST(Assets, OnlyOurOriginCountsAsTheApp) {
  struct Case {
    const char* uri;
    bool app;
  };
  for (const Case& c :
       {Case{"helmwise://app/index.html", true}, Case{"helmwise://app/", true},
        Case{"helmwise://app", false}, Case{"helmwise://app.evil/index.html", false},
        Case{"helmwise://appx/index.html", false}, Case{"helmwise://app@evil/index.html", false},
        Case{"blob:helmwise://app/1234", false}, Case{"https://example.com/helmwise://app/", false},
        Case{"", false}}) {
    EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
  }
}

// The table is read from a real compressed bundle, nested folders included.
TEST(Assets, LoadsEveryFileOfACompressedBundle) {
  test::TempHome home;
  auto src = home.root() / "frontend";
  // 64 KiB of one letter shrinks a great deal when compressed, so comparing the full body below
  // shows that the loader hands out unpacked data.
  std::string big(64 * 1024, 'x');
  test::write_text(src / "index.html", "<p>首页</p>");
  test::write_text(src / "assets" / "icons" / "a.png", big);
  test::write_text(home.root() / "bundle.xml",
                   "<gresources><gresource prefix=\"/cn/orvanta/helmwise/frontend\">"
                   "<file compressed=\"true\">index.html</file>"
                   "<file compressed=\"true\">assets/icons/a.png</file>"
                   "</gresource></gresources>");
  auto bundle = home.root() / "bundle.gresource";
  // The XML lies outside the frontend folder, so --sourcedir tells the compiler where to find the
  // files it names.
  auto run = os::run_captured({"glib-compile-resources",
                               {"--sourcedir=" + src.string(), "--target=" + bundle.string(),
                                (home.root() / "bundle.xml").string()}},
                              std::chrono::seconds(30), 4096);
  ASSERT_TRUE(run.status && run.status->success()) << run.err;

  GError* error = nullptr;
  GResource* resource = g_resource_load(bundle.c_str(), &error);
  ASSERT_NE(resource, nullptr) << (error ? error->message : "");
  auto table = load_assets(resource, "/cn/orvanta/helmwise/frontend/");
  // Released before the table is read, so the table has to hold its own bytes and not point into
  // the bundle. Doing it ahead of the assertion also frees the resource when loading failed.
  g_resource_unref(resource);
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(table->serve("helmwise://app/index.html").body, "<p>首页</p>");
  EXPECT_EQ(table->serve("helmwise://app/assets/icons/a.png?v=1").body, big);

  // A null resource is reported as an error value.
  EXPECT_FALSE(load_assets(nullptr, "/cn/orvanta/helmwise/frontend/").ok());
}

}  // namespace
}  // namespace helmwise::desktop
