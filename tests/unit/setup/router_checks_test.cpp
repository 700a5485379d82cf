#include "setup/router_checks.h"

#include <gtest/gtest.h>

#include "common/data_protection.h"
#include "setup/failure_texts.h"
#include "support/fake_gateway.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
using test::FakeGateway;

TEST(ValidateRouterUrl, NormalisesOrRefuses) {
  test::TempHome home;
  struct Case {
    const char* typed;
    std::optional<std::string> key;
    const char* outcome;  // the address, or the failure text
  } cases[] = {
      {"https://host", {}, "https://host/v1"},
      {"https://host/api/", {}, "https://host/api/v1"},
      {"https://host/v1///", {}, "https://host/v1"},
      {"http://host:8080", {}, "http://host:8080/v1"},
      {"HTTPS://Host/V1", {}, "https://host/V1/v1"},
      {"  http://127.0.0.1:11434/v1  ", {}, "http://127.0.0.1:11434/v1"},
      {"", {}, "http://127.0.0.1:11434/v1"},
      {"///", {}, "http://127.0.0.1:11434/v1"},
      {"", std::string("sk-other"), "http://127.0.0.1:11434/v1"},
      {"localhost:11434", {}, kRouterUrlSchemeRefused},
      {"127.0.0.1:11434", {}, kRouterUrlMalformed},
      {"ftp://host/v1", {}, kRouterUrlSchemeRefused},
      {"https://host/v1?", {}, kRouterUrlQueryRefused},
      {"https://host/v1#x", {}, kRouterUrlQueryRefused},
      {"https://user:pass@host/v1", {}, kRouterUrlCredentialsRefused},
  };
  for (const auto& c : cases) {
    auto r = validate_router_url(c.typed, c.key);
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.outcome) << c.typed;
  }

  // A blank or a full-width character is named with its place in the
  // trimmed address, counted in characters; other letters of a host name
  // beyond ASCII are no slip.
  const auto slip = [](int place, const std::string& what) {
    return std::string(kRouterUrlMalformed) + "：服务地址第 " + std::to_string(place) +
           " 个字符是" + what + "，地址中不能包含它，请删除或改为半角字符。";
  };
  const struct {
    const char* typed;
    std::string outcome;
  } slips[] = {
      {"http://127.0.0.1:8080/v1 abc", slip(25, "空格")},
      {"  http://127.0.0.1: 8080", slip(18, "空格")},
      {"http://127.0.0.1\uff1a8080/v1", slip(17, "全角“：”")},
      {"http://\u4f8b\u5b50\uff0ecom/v1", slip(10, "全角“．”")},
      {"http://h\u3000/v1", slip(9, "全角空格")},
      {"http://h/v1\u3002/", slip(12, "全角“。”")},
      {"http://\uff48ost/v1", slip(8, "全角“ｈ”")},
      {"http://\u4f8b\u5b50.\u6d4b\u8bd5/v1", "http://xn--fsqu00a.xn--0zwm56d/v1"},
      {"http://caf\u00e9.example", "http://xn--caf-dma.example/v1"},
  };
  for (const auto& c : slips) {
    auto r = validate_router_url(c.typed, std::nullopt);
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.outcome) << c.typed;
  }
  // An empty address with a platform key selects the platform's gateway,
  // without any address check.
  home.set_env("HELMWISE_PLATFORM_API_BASE", "https://platform.test/");
  auto platform = validate_router_url("  ", std::string("ck-abc"));
  ASSERT_TRUE(platform.ok());
  EXPECT_NE(platform.value(), "http://127.0.0.1:11434/v1");
}

TEST(NormalizeSetupOptions, KeyLengthAfterTrimming) {
  test::TempHome home;
  SetupOptions o;
  o.gateway = "https://host";
  o.model = "  m  ";
  o.key = "  " + std::string(kMaxAccessKeyBytes, 'k') + "\n";
  auto ok = normalize_setup_options(o);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->key.size(), kMaxAccessKeyBytes);
  EXPECT_EQ(ok->model, "m");
  EXPECT_EQ(ok->gateway, "https://host/v1");
  o.key += "k";
  EXPECT_EQ(normalize_setup_options(o).error(), kAccessKeyTooLong);
  o.gateway = "ftp://x";  // the address is reported first
  EXPECT_EQ(normalize_setup_options(o).error(), kRouterUrlSchemeRefused);
}

// A saved state for `gateway` whose key file holds `key` (protected).
void save_state(const test::TempHome& home, const std::string& gateway, const std::string& mode,
                const std::string& key) {
  auto dir = home.local_app_data() / "Helmwise" / "runtime";
  InstallState s;
  s.version = "0.9.16";
  s.providerId = "helmwise_router";
  s.providerDisplayName = "Helmwise Router";
  s.model = "m";
  s.gatewayBaseUrl = gateway;
  s.tokenMode = mode;
  s.wireApi = "responses";
  s.installedAt = "1";
  if (mode == "static") {
    test::write_text(dir / "router-key.secret", *dpapi_protect(key));
    s.keyPath = (dir / "router-key.secret").string();
    s.secretStorage = "dpapi";
  }
  ASSERT_TRUE(save_install_state(dir, s).ok());
}

TEST(DiscoverGatewayModels, KeysModalitiesAndPrices) {
  test::TempHome home;
  FakeGateway gw;
  gw.on_models(test::json(200, R"({"data":[{"id":"b"},{"id":"a","architecture":)"
                               R"({"input_modalities":["Text","image"]}},{"id":"b"}]})"));
  gw.on_pricing(
      test::json(200, R"({"prices":[{"model":"a","input_per_k":0.5,"output_per_k":1}]})"));
  save_state(home, gw.base_url(), "static", "saved-key");

  // A typed key wins.
  gw.expect_key("typed-key");
  GatewayProbeRequest typed{gw.origin(), " typed-key ", true};
  auto r = discover_gateway_models(typed);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->gateway, gw.base_url());
  EXPECT_EQ(r->models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->modelInputModalities.at("a"), (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(r->modelPrices.at("a").inputPerK, 0.5);
  EXPECT_FALSE(r->usedSavedKey);
  EXPECT_EQ(r->message, "连接成功，发现 2 个模型");

  // No key typed: the saved key of this same gateway, when asked for.
  gw.expect_key("saved-key");
  auto saved = discover_gateway_models({gw.base_url() + "/", "", true});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->usedSavedKey);

  // Not asked for: no key at all, even though one is saved.
  gw.expect_no_key();
  auto none = discover_gateway_models({gw.base_url(), "", false});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->usedSavedKey);

  // An unreachable price list never fails the discovery.
  gw.on_pricing(test::text(500, "down"));
  auto no_prices = discover_gateway_models({gw.base_url(), "", false});
  ASSERT_TRUE(no_prices.ok());
  EXPECT_TRUE(no_prices->modelPrices.empty());
}

TEST(DiscoverGatewayModels, PlatformKeyIsVerifiedFirst) {
  test::TempHome home;
  test::FakePlatform platform;
  home.set_env("HELMWISE_PLATFORM_API_BASE", platform.base());
  platform.script_json("POST", "/api/v1/tokens/verify", 401, R"({"error":"token 无效"})");
  FakeGateway gw;
  gw.on_models(test::json(200, test::models_list({"a"})));
  auto r = discover_gateway_models({gw.base_url(), "ck-live", false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(gw.request_count(), 0u);  // the gateway is never asked with a refused key
}

TEST(ResolveRouterKey, TypedSavedOrRefused) {
  test::TempHome home;
  save_state(home, "https://saved/v1", "none", "");
  SetupOptions o;
  o.gateway = "https://saved/v1";
  EXPECT_EQ(resolve_router_key(o).value(), std::nullopt);
  o.gateway = "https://other/v1";
  EXPECT_EQ(resolve_router_key(o).error(), kAccessKeyNeeded);
  o.key = "sk-typed";
  EXPECT_EQ(resolve_router_key(o).value(), "sk-typed");
  o.noAuth = true;
  EXPECT_EQ(resolve_router_key(o).value(), std::nullopt);
}

}  // namespace
}  // namespace helmwise
