/*
 * Handles recharges: reads the offered tiers, creates and queries payment orders, and draws an
 * order's payment code as an SVG picture. Creating and querying differ only in the call they
 * prepare; order_request adds the session token, sends it and decodes the order. The tiers are
 * fetched without a session and give nothing on failure, while orders report a text. The drawing
 * works on the given text alone, with no network or state folder.
 */
#include "platform/payments.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <qrcodegen.hpp>

#include "common/app_paths.h"
#include "common/record_fields.h"
#include "common/url.h"
#include "contracts/redaction.h"
#include "platform/failure_texts.h"
#include "platform/session.h"
#include "platform_token/platform_api.h"

namespace helmwise {
namespace {

// Blank modules on each side of the code, so the width grows by 2 * 4 = 8 modules.
constexpr int kQuietZone = 4;
// The least width of the picture in SVG units. Modules have a whole-number size, so the real width
// is often larger.
constexpr int kMinPicture = 220;

using json::field;

// Every key may come under its camelCase or its snake_case name.
constexpr auto kRechargeTiersV1Fields = json::record(
    "RechargeTiersV1", field("tiersCents", &RechargeTiersV1::tiersCents).alias("tiers_cents"),
    field("minCents", &RechargeTiersV1::minCents).alias("min_cents"),
    field("maxCents", &RechargeTiersV1::maxCents).alias("max_cents"),
    field("creditsPerYuan", &RechargeTiersV1::creditsPerYuan).alias("credits_per_yuan"));

// The reply's keys are snake_case only.
constexpr auto kPlatformPaymentOrderFields =
    json::record("PlatformPaymentOrder",
                 field("outTradeNo", &PlatformPaymentOrder::outTradeNo).reply("out_trade_no"),
                 field("codeUrl", &PlatformPaymentOrder::codeUrl).reply("code_url"),
                 field("amountCents", &PlatformPaymentOrder::amountCents).reply("amount_cents"),
                 field("credits", &PlatformPaymentOrder::credits),
                 field("status", &PlatformPaymentOrder::status),
                 field("paidAt", &PlatformPaymentOrder::paidAt).reply("paid_at"));

// One request for the logged-in user whose reply is an order.
Result<PlatformPaymentOrder> order_request(const std::filesystem::path& state_dir,
                                           PlatformCall call) {
  // Without a usable session the function returns before anything is sent. Callers leave
  // `session_token` unset, as it is filled in here.
  auto session = require_platform_session(state_dir);
  if (!session) return failure(std::move(session).error().message);
  // The platform's error texts may echo the token.
  HeldSecrets held;
  held.hold(session->token);
  call.session_token = session->token;
  auto reply = send_platform_request(call);
  if (!reply) return failure(mask_outside_text(reply.error().message));
  auto order = json::read_reply(*reply, kPlatformPaymentOrderFields);
  if (!order) return failure(std::string(kPlatformInvalidJson));
  return std::move(*order);
}

}  // namespace

json::Value to_json_value(const RechargeTiersV1& tiers) {
  return json::write(tiers, kRechargeTiersV1Fields);
}

json::Value to_json_value(const PlatformPaymentOrder& order) {
  return json::write(order, kPlatformPaymentOrderFields);
}

// Every failure on the way, from the connection to the JSON, gives nullopt without a reason, so a
// caller can only tell whether there is an offer.
std::optional<RechargeTiersV1> fetch_recharge_tiers() {
  const std::string base = resolve_platform_api_base();
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(strip_trailing_slashes(base)) + "/api/v1/recharge-tiers";
  request.headers = {{"Accept", "application/json"}};

  auto target = parse_url(request.url);
  const HttpClient client = new_platform_http_client(target ? *target : Url{}, false);
  // Only the first part of a long body is read; it may still be a whole offer.
  auto sent = exchange_platform_request(client, request, kPlatformBodyLimit, 0);
  // A status of 200 is not enough: the body may have broken off while it was read, which
  // `read_error` reports.
  if (!sent || sent->status != 200 || sent->read_error) return std::nullopt;

  auto value = json::parse(sent->body);
  if (!value) return std::nullopt;
  auto tiers = json::read_reply(*value, kRechargeTiersV1Fields);
  // An offer without a single tier counts as none, so a returned value holds at least one amount.
  if (!tiers || tiers->tiersCents.empty()) return std::nullopt;
  return tiers;
}

Result<PlatformPaymentOrder> create_platform_payment(const std::filesystem::path& state_dir,
                                                     std::int64_t amount_cents) {
  // Tested before the session is loaded, so a zero or negative amount gets this text even when
  // nobody is logged in. The smallest amount let through is 1 cent.
  if (amount_cents < 1) return failure(kRechargeAmountNotPositive);
  PlatformCall call;
  call.method = "POST";
  call.path = "/api/v1/payments";
  call.body = nlohmann::json{{"amount_cents", amount_cents}};
  return order_request(state_dir, std::move(call));
}

Result<PlatformPaymentOrder> query_platform_payment(const std::filesystem::path& state_dir,
                                                    const std::string& out_trade_no) {
  PlatformCall call;
  // Encoded as one path segment, so a slash in the number cannot start another: "a/b" is asked for
  // as "a%2Fb".
  call.path = "/api/v1/payments/" + percent_encode_segment(out_trade_no);
  return order_request(state_dir, std::move(call));
}

// Works byte by byte, so a multi-byte character becomes several escapes: "é" (C3 A9) gives
// "%C3%A9". A percent sign is escaped as well, so text that is already encoded must not be passed
// in: "%41" would become "%2541".
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: a negative char would make `c >> 4` a negative index into kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<std::string> render_payment_qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // Optional because the code is built inside the try block but used after it, and QrCode has no
  // default constructor.
  std::optional<QrCode> code;
  try {
    // Bytes for every text, so that any text reads back exactly; level M as
    // asked, not raised when the version would have room.
    const std::vector<QrSegment> segments{
        QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
    // 1 and 40 are the smallest and largest QR versions, of which the library takes the first that
    // fits; -1 lets it choose the mask.
    code.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
  } catch (const qrcodegen::data_too_long&) {
    return failure(kQrCodeFailed + std::string("data too long"));
  } catch (const std::exception& e) {
    return failure(kQrCodeFailed + std::string(e.what()));
  }

  const int n = code->getSize();
  const int side = n + 2 * kQuietZone;
  // Rounds up, so the picture is at least kMinPicture wide. The smallest code has n = 21, so side
  // = 29, u = (220 + 28) / 29 = 8 and the width is 232. The largest has n = 177, so side = 185, u
  // = 2 and the width is 370.
  const int u = std::max(1, (kMinPicture + side - 1) / side);
  const std::string size = std::to_string(side * u);
  const std::string step = std::to_string(u);

  std::string path;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Light modules need no shape, since the white rectangle drawn first shows through.
      if (!code->getModule(x, y)) continue;
      // Each dark module becomes one closed square. With u = 8 the module at 0,0 is written
      // "M32,32h8v8h-8z", where 32 is the quiet zone of 4 modules.
      path += 'M';
      path += std::to_string((x + kQuietZone) * u);
      path += ',';
      path += std::to_string((y + kQuietZone) * u);
      path += 'h';
      path += step;
      path += 'v';
      path += step;
      path += "h-";
      path += step;
      path += 'z';
    }
  }
  // The order of the elements matters: the white background must come before the path, or it would
  // cover the code.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
         size + "\" height=\"" + size + "\" viewBox=\"0 0 " + size + " " + size +
         "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + size +
         "\" height=\"" + size + "\" fill=\"#fff\"/><path d=\"" + path +
         "\" fill=\"#000\"/></svg>\n";
}

Result<PlatformPaymentOrder> platform_create_payment_task(std::int64_t amount_cents) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  return create_platform_payment(paths->stateDir, amount_cents);
}

Result<PlatformPaymentOrder> platform_query_payment_task(const std::string& out_trade_no) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  return query_platform_payment(paths->stateDir, out_trade_no);
}

// Needs neither the state folder nor a session, so it skips the lookup that the other two tasks
// begin with.
Result<std::string> platform_payment_qr_task(const std::string& content) {
  return render_payment_qr_svg(content);
}

}  // namespace helmwise
