/*
 * Exercises recharge tiers, payment orders and the payment QR code from the calling side. The
 * fixture points the client at a local fake platform through an environment variable and keeps the
 * login state under a temporary home, so request tests script replies first, call the client next
 * and then look at the result or the recorded request. The table-driven tests depend on replies
 * being handed out in the order they were scripted. The QR tests need no platform: they render and
 * decode the SVG with external tools, or read its modules straight from the path data.
 */
#include "platform/payments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure_texts.h"
#include "platform/session.h"
#include "platform_token/platform_api.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using test::FakePlatform;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kApiBaseEnv = "HELMWISE_PLATFORM_API_BASE";
constexpr const char* kTiers = "/api/v1/recharge-tiers";
constexpr const char* kPayments = "/api/v1/payments";
// Ends in a slash because the order number follows it; a reply scripted under this path has to
// answer longer targets such as /api/v1/payments/T1.
constexpr const char* kQuery = "/api/v1/payments/";

class PlatformPaymentsTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.set_env(kApiBaseEnv, platform_.base()); }
  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  // Has to return void, as ASSERT_TRUE allows nothing else. Tests call it late when they first
  // check what happens without a session.
  void log_in() {
    ASSERT_TRUE(save_platform_session(state(),
                                      {"tok-pay-1", {"u1", "a@b.c", "", "", std::nullopt, ""}},
                                      platform_session_generation())
                    .ok());
  }

  test::TempHome home_;
  FakePlatform platform_;
};

// Any unusable reply gives nullopt rather than an error. Absent bounds become 0 and a negative one
// passes through as is (-5 stays -5), but a null bound or one bad tier rejects the whole record.
TEST_F(PlatformPaymentsTest, TiersAreReadLenientlyAndNeverFail) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> answer;  // the record as the page gets it
  } cases[] = {
      {"snake_case tiers only", 200, R"({"tiers_cents":[1000,5000]})",
       R"({"tiersCents":[1000,5000],"minCents":0,"maxCents":0,"creditsPerYuan":0})"},
      {"camelCase with bounds", 200,
       R"({"tiersCents":[100],"min_cents":1,"maxCents":-5,"credits_per_yuan":100,"x":null})",
       R"({"tiersCents":[100],"minCents":1,"maxCents":-5,"creditsPerYuan":100})"},
      {"empty tiers", 200, R"({"tiers_cents":[]})", std::nullopt},
      {"no tiers", 200, R"({"min_cents":1})", std::nullopt},
      {"both spellings", 200, R"({"tiersCents":[1],"tiers_cents":[1]})", std::nullopt},
      {"fractional tier", 200, R"({"tiers_cents":[10.5]})", std::nullopt},
      {"null tier", 200, R"({"tiers_cents":[null]})", std::nullopt},
      {"null bound", 200, R"({"tiers_cents":[1],"max_cents":null})", std::nullopt},
      {"not JSON", 200, "<html>", std::nullopt},
      {"204", 204, "", std::nullopt},
      {"404", 404, R"({"tiers_cents":[1]})", std::nullopt},
      {"500", 500, R"({"tiers_cents":[1]})", std::nullopt},
  };
  // One reply per case: a case that sent no request would leave its reply to the next one and
  // shift all that follow.
  for (const Case& c : cases) platform_.script_json("GET", kTiers, c.status, c.body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tiers = fetch_recharge_tiers();
    ASSERT_EQ(tiers.has_value(), c.answer.has_value());
    if (tiers) {
      EXPECT_EQ(to_json_value(*tiers).dump(), *c.answer);
    }
  }
  EXPECT_EQ(platform_.requests().at(0).header("Authorization"), std::nullopt);

  // Comes last because it turns the client away from the fake platform. A refused connection must
  // look the same to the caller as an unusable reply.
  home_.set_env(kApiBaseEnv, "http://127.0.0.1:1");
  EXPECT_EQ(fetch_recharge_tiers(), std::nullopt);
}

TEST_F(PlatformPaymentsTest, TiersAreReadToTheir262144thByte) {
  // Blanks before the closing brace make the reply exactly `total` bytes.
  auto tiers_of_size = [](std::size_t total) {
    // The start is 20 characters and the brace takes one, so a total of 262144 needs 262123
    // blanks.
    const std::string start = R"({"tiers_cents":[100])";
    return start + std::string(total - start.size() - 1, ' ') + "}";
  };
  platform_.script_json("GET", kTiers, 200, tiers_of_size(262144));
  platform_.script_json("GET", kTiers, 200, tiers_of_size(262145));
  EXPECT_TRUE(fetch_recharge_tiers().has_value());
  // Read up to the blanks: no closing brace, no tiers.
  EXPECT_EQ(fetch_recharge_tiers(), std::nullopt);
}

TEST_F(PlatformPaymentsTest, CreatingAnOrderNeedsAPositiveAmountAndASession) {
  // Nobody is logged in yet, so getting the amount error shows that the amount is checked before
  // the session.
  for (std::int64_t amount : {0, -100}) {
    auto order = create_platform_payment(state(), amount);
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error(), kRechargeAmountNotPositive);
  }
  // With a valid amount the missing session is the only thing left to refuse, and neither refusal
  // may reach the network.
  auto none = create_platform_payment(state(), 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), std::string(kPlatformLoginRequired));
  EXPECT_EQ(platform_.request_count(), 0u);

  log_in();
  platform_.script_json("POST", kPayments, 200,
                        R"({"out_trade_no":"T1","code_url":"weixin://wxpay/x","amount_cents":1,)"
                        R"("credits":100})");
  auto order = create_platform_payment(state(), 1);
  ASSERT_TRUE(order.ok()) << order.error();
  // The reply had no status or paid_at: the first becomes an empty string, the second an explicit
  // null, so the page finds both keys present.
  EXPECT_EQ(to_json_value(*order).dump(),
            R"({"outTradeNo":"T1","codeUrl":"weixin://wxpay/x","amountCents":1,"credits":100,)"
            R"("status":"","paidAt":null})");
  // Index 0 is this order only because the three refused calls above sent nothing.
  auto sent = platform_.requests().at(0);
  EXPECT_EQ(sent.request_line(), "POST /api/v1/payments HTTP/1.1");
  EXPECT_EQ(sent.body, R"({"amount_cents":1})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok-pay-1");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
}

TEST_F(PlatformPaymentsTest, OrderRepliesAreStrict) {
  log_in();
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Unlike the tiers, an unreadable order is an error with a fixed text, while a platform error
    // passes on its own message. Only paid_at may be null; 9223372036854775808 is one more than a
    // signed 64-bit integer holds.
    std::optional<std::string> text;  // the failure, or none
  } cases[] = {
      {"paid", 200, R"({"status":"paid","paid_at":"2026-12-16T10:00:00Z"})", std::nullopt},
      {"paid_at null", 200, R"({"paid_at":null})", std::nullopt},
      {"amount_cents null", 200, R"({"amount_cents":null})", std::string(kPlatformInvalidJson)},
      {"amount_cents 1.0", 200, R"({"amount_cents":1.0})", std::string(kPlatformInvalidJson)},
      {"credits beyond i64", 200, R"({"credits":9223372036854775808})",
       std::string(kPlatformInvalidJson)},
      {"status null", 200, R"({"status":null})", std::string(kPlatformInvalidJson)},
      {"repeated key", 200, R"({"status":"a","status":"b"})", std::string(kPlatformInvalidJson)},
      {"unknown order", 404, R"({"error":"订单不存在"})", "订单不存在"},
  };
  for (const Case& c : cases) platform_.script_json("GET", kQuery, c.status, c.body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = query_platform_payment(state(), "T1");
    ASSERT_EQ(order.ok(), !c.text.has_value());
    if (c.text) {
      EXPECT_EQ(order.error(), *c.text);
    }
  }
}

TEST_F(PlatformPaymentsTest, TheOrderNumberIsOnePathSegment) {
  EXPECT_EQ(percent_encode_segment("A/B?c"), "A%2FB%3Fc");
  // Letters, digits and -._~ stay as they are. Other characters are encoded byte by byte in UTF-8,
  // so the one Chinese character becomes three escapes.
  EXPECT_EQ(percent_encode_segment("aZ09-._~ #%\xE4\xB8\xAD"), "aZ09-._~%20%23%25%E4%B8%AD");

  auto none = query_platform_payment(state(), "T1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), std::string(kPlatformLoginRequired));
  EXPECT_EQ(platform_.request_count(), 0u);

  log_in();
  platform_.script_json("GET", kQuery, 200, R"({"out_trade_no":"A/B?c"})");
  auto order = query_platform_payment(state(), "A/B?c");
  ASSERT_TRUE(order.ok()) << order.error();
  EXPECT_EQ(order->outTradeNo, "A/B?c");
  auto sent = platform_.requests().at(0);
  // A raw slash would split the number into two segments and a raw question mark would start a
  // query, so both must arrive escaped.
  EXPECT_EQ(sent.target, "/api/v1/payments/A%2FB%3Fc");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok-pay-1");
}

// ---- QR code -----------------------------------------------------------------

// The picture as a scanner sees it: the SVG rendered to PNG and decoded.
std::string scan(const fs::path& dir, const std::string& svg) {
  // Fixed file names mean each call overwrites the last picture, so two scans must not share a
  // directory at the same time.
  test::write_text(dir / "qr.svg", svg);
  const std::string render =
      "rsvg-convert -o '" + (dir / "qr.png").string() + "' '" + (dir / "qr.svg").string() + "'";
  // Failures come back as marker texts, which then show up in the caller's comparison instead of a
  // bare mismatch. Both rsvg-convert and zbarimg must be installed.
  if (std::system(render.c_str()) != 0) return "<render failed>";
  const std::string decode = "zbarimg --raw -q '" + (dir / "qr.png").string() + "'";
  FILE* out = ::popen(decode.c_str(), "r");
  if (!out) return "<decode failed>";
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  // The exit status is known only after the output has been read to its end; output from a failed
  // decode is discarded.
  if (::pclose(out) != 0) return "<decode failed>";
  if (!text.empty() && text.back() == '\n') text.pop_back();  // zbarimg ends the symbol
  return text;
}

TEST(PaymentQr, ScansBackToTheText) {
  test::TempHome home;
  // Covers plain ASCII, multi-byte UTF-8 and a 1000-byte text (20 + 980) that needs a much larger
  // symbol.
  const std::vector<std::string> texts = {
      "weixin://wxpay/bizpayurl?pr=AbC123x",
      "扫码支付：充值 ¥100（订单 T-1）",
      "https://pay.example/" + std::string(980, 'q'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto svg = render_payment_qr_svg(text);
    ASSERT_TRUE(svg.ok()) << svg.error();
    EXPECT_EQ(scan(home.root(), *svg), text);
  }
}

// The error-correction level that a symbol's format information states,
// read from the SVG's dark modules: "L", "M", "Q" or "H". Module (0, 0), a
// finder's corner, is always dark and fixes the origin.
std::string stated_ecc_level(const std::string& svg) {
  std::set<std::pair<long, long>> dark;
  long unit = 0;
  // Without a path the inner find gives npos, the outer one then finds nothing, and the function
  // answers "<no modules>".
  for (std::size_t at = svg.find("M", svg.find("<path d=\"")); at != std::string::npos;
       at = svg.find('M', at + 1)) {
    char* end = nullptr;
    // For "M32,32h8v8h-8z" the first call stops at the comma and the second at the h, giving x =
    // 32, y = 32 and a unit of 8. Only start corners are kept, so this works only while each dark
    // module has its own subpath.
    const long x = std::strtol(svg.c_str() + at + 1, &end, 10);
    const long y = std::strtol(end + 1, &end, 10);
    if (unit == 0) unit = std::strtol(end + 1, nullptr, 10);
    dark.insert({x, y});
  }
  if (dark.empty() || unit == 0) return "<no modules>";
  // The set sorts by x and then y, so its first entry is the top-left corner.
  const long x0 = dark.begin()->first;
  const long y0 = dark.begin()->second;
  auto module = [&](int x, int y) { return dark.count({x0 + x * unit, y0 + y * unit}) > 0; };
  // The first copy of the 15 format bits, bit i at its place beside the
  // top-left finder, least significant first.
  int bits = 0;
  auto put = [&](int i, bool on) { bits |= (on ? 1 : 0) << i; };
  // Bits 0 to 5 run down column 8. Row 6 and column 6 belong to the timing pattern, so bit 6 moves
  // to row 7 and bit 8 to column 7; the rest run left along row 8 from column 5 to 0.
  for (int i = 0; i <= 5; ++i) put(i, module(8, i));
  put(6, module(8, 7));
  put(7, module(8, 8));
  put(8, module(7, 8));
  for (int i = 9; i < 15; ++i) put(i, module(14 - i, 8));
  // QR format bits are stored XORed with 0x5412, and the top two state the level in the order M,
  // L, H, Q. Stored bits of 0x5412 give 0, hence M; 0x77C4 gives 0x23D6, whose top bits are 1,
  // hence L.
  const int level = ((bits ^ 0x5412) >> 13) & 3;
  return std::string(1, "MLHQ"[level]);
}

// Level M as asked, also where the symbol would have room for a higher one
// (10 letters fit version 1 at Q), and never a lower one that would make the
// symbol smaller (15 letters fit version 1 only at L).
TEST(PaymentQr, TheLevelIsMediumNeitherRaisedNorLowered) {
  struct Case {
    std::string text;
    // The quiet zone is 4 modules on each side: (21 + 8) * 8 = 232 and (25 + 8) * 7 = 231. Null
    // leaves the size unchecked.
    const char* size;  // the picture's side
  } cases[] = {
      {"abcdefghij", R"(width="232")"},       // 21 modules + the quiet zone, 8 pixels each
      {"abcdefghijklmno", R"(width="231")"},  // 25 modules + the quiet zone, 7 pixels each
      {"weixin://wxpay/bizpayurl?pr=AbC123x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto svg = render_payment_qr_svg(c.text);
    ASSERT_TRUE(svg.ok()) << svg.error();
    // The width alone can't show a raised level: ten letters at Q would still fill 21 modules and
    // measure 232.
    EXPECT_EQ(stated_ecc_level(*svg), "M");
    if (c.size) {
      EXPECT_THAT(*svg, HasSubstr(c.size));
    }
  }
}

TEST(PaymentQr, SizeFollowsTheModuleCountAndTheTextStaysOut) {
  // 10 letters fit 21 modules at level M: 8-pixel modules, 29 * 8 pixels.
  auto svg = render_payment_qr_svg("abcdefghij");
  ASSERT_TRUE(svg.ok());
  EXPECT_THAT(*svg, StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "));
  EXPECT_THAT(*svg, HasSubstr(R"(width="232" height="232" viewBox="0 0 232 232")"));
  EXPECT_THAT(*svg, HasSubstr(R"(<rect x="0" y="0" width="232" height="232" fill="#fff"/>)"));
  EXPECT_THAT(*svg, HasSubstr(R"(<path d="M32,32h8v8h-8z)"));  // finder corner past the zone
  // Equal positions would also hold with no path at all; the check above rules that out.
  EXPECT_EQ(svg->find("<path"), svg->rfind("<path"));          // one path

  // Markup in the text never becomes markup.
  auto hostile = render_payment_qr_svg("</svg><script>alert(1)</script>");
  ASSERT_TRUE(hostile.ok());
  EXPECT_THAT(*hostile, Not(HasSubstr("script")));

  auto empty = render_payment_qr_svg("");
  EXPECT_TRUE(empty.ok());

  // Beyond the 2953 bytes that the largest QR symbol holds even at level L, so no choice of
  // version or level could make it fit.
  auto too_long = render_payment_qr_svg(std::string(3000, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), kQrCodeFailed + std::string("data too long"));
}

}  // namespace
}  // namespace helmwise
