// The reader of a failed gateway reply's body on arbitrary bytes: no crash;
// the sentence is valid UTF-8 and is the status sentence, followed by the
// gateway's own words only when its body carried an error text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "setup/gateway_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmwise;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the status: 400 to 655, so 401 and 403 come up.
  const long status = 400 + (input.empty() ? 0 : static_cast<unsigned char>(input[0]));
  std::string_view body = input.substr(std::min<std::size_t>(1, input.size()));

  GatewayFailure failure;
  failure.kind = GatewayFailure::Kind::Status;
  failure.status = status;
  failure.body = std::string(body);
  const std::string text = describe_gateway_error("GET /models", "https://gw.test/v1", failure);
  const std::string code = std::to_string(status);
  const std::string head = (status == 401 || status == 403)
                               ? "GET /models 鉴权失败（HTTP " + code + "），请检查 Access Key"
                               : "GET /models 返回 HTTP " + code;
  if (!is_valid_utf8(text)) std::abort();
  if (text != head && !text.starts_with(head + "：")) std::abort();

  failure.body.reset();
  if (describe_gateway_error("GET /models", "https://gw.test/v1", failure) != head) std::abort();

  // A transport failure names the address the user typed, whatever it is.
  GatewayFailure transport;
  transport.description = std::string(body);
  (void)describe_gateway_error("POST /responses", body, transport);
  return 0;
}
