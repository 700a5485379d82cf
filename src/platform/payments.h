#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"
#include "os/result.h"

namespace helmwise {

// The platform's recharge offer: the amounts offered, the bounds of a
// custom amount (cents) and the credits one yuan buys.
struct RechargeTiersV1 {
  std::vector<std::int64_t> tiersCents;
  std::int64_t minCents = 0;
  std::int64_t maxCents = 0;
  std::int64_t creditsPerYuan = 0;

  bool operator==(const RechargeTiersV1&) const = default;
};

// A payment order as the platform reports it; "paid" is done.
struct PlatformPaymentOrder {
  std::string outTradeNo;
  std::string codeUrl;  // shown as a QR code
  std::int64_t amountCents = 0;
  std::int64_t credits = 0;
  std::string status;
  std::optional<std::string> paidAt;

  bool operator==(const PlatformPaymentOrder&) const = default;
};

json::Value to_json_value(const RechargeTiersV1& tiers);
json::Value to_json_value(const PlatformPaymentOrder& order);

// GET /api/v1/recharge-tiers (no login). Nothing for every failure, for a
// status other than 200 and for an empty offer: the page keeps its own.
std::optional<RechargeTiersV1> fetch_recharge_tiers();

// A new order for `amount_cents` (at least 1) for the logged-in user.
Result<PlatformPaymentOrder> create_platform_payment(const std::filesystem::path& state_dir,
                                                     std::int64_t amount_cents);
// The order's state; the order number travels as one path segment.
Result<PlatformPaymentOrder> query_platform_payment(const std::filesystem::path& state_dir,
                                                    const std::string& out_trade_no);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX, so the text stays one segment.
std::string percent_encode_segment(std::string_view text);

// The UTF-8 bytes of `text` as a QR code at level M in one SVG document: a
// quiet zone of 4 modules, modules of ceil(220 / (n + 8)) pixels, a light
// background and the dark modules as one path. The text itself never
// appears in the markup.
Result<std::string> render_payment_qr_svg(std::string_view text);

// The commands' blocking bodies.
Result<PlatformPaymentOrder> platform_create_payment_task(std::int64_t amount_cents);
Result<PlatformPaymentOrder> platform_query_payment_task(const std::string& out_trade_no);
Result<std::string> platform_payment_qr_task(const std::string& content);

}  // namespace helmwise
