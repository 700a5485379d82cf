/*
 * Serves model lists from a fake gateway and checks what fetch_router_models makes of them. A
 * usable list comes back trimmed, sorted and without repeats; others are refused with a text that
 * depends on the body, on the key the client holds and on the address asked. The last test needs
 * no gateway: it hands entries straight to collect_model_modalities, which turns them into a map.
 */
#include "setup/gateway_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "setup/failure_texts.h"
#include "support/fake_gateway.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;
using Mods = std::optional<std::vector<std::string>>;
using test::FakeGateway;

// Limits of a few seconds make a request that gets no answer fail the test instead of stalling it.
RouterTimeouts quick_models() {
  RouterTimeouts t;
  t.connect = 2s;
  t.read = 5s;
  t.models_request = 5s;
  return t;
}

// Each call has a gateway of its own, which lives until the fetch has returned. The key "sk-1"
// occurs in none of the bodies passed here, so the rule about ids that hold the key plays no part.
Result<std::vector<RouterModelEntry>> fetch_body(const std::string& body) {
  FakeGateway gateway;
  gateway.on_models(test::json(200, body));
  return fetch_router_models(new_router_client(gateway.base_url(), "sk-1", quick_models()));
}

// `count` elements {"id":"m0000"}..., with the element at `blank` (if any)
// lacking an id.
std::string numbered(std::size_t count, std::optional<std::size_t> blank = std::nullopt) {
  std::string body = R"({"data":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    // An empty optional equals no index, so by default every element gets an id.
    if (blank == i) {
      body += R"({"object":"model"})";
    } else {
      char id[24];
      // Padding to five digits makes byte order the same as number order: 17 becomes m00017 and
      // sorts before m00100. The tests can therefore foretell the first and last id of the sorted
      // list. The buffer has room for the letter, the 20 digits of the largest 64-bit value and
      // the terminator.
      std::snprintf(id, sizeof id, "m%05zu", i);
      body += R"({"id":")" + std::string(id) + R"("})";
    }
  }
  return body + "]}";
}

// Each of these bodies gives at least one model. In the first case " m1 " and "m1" are equal only
// once trimmed, so trimming has to come before the search for repeats; the later element's "image"
// is dropped with it, not merged in.
TEST(GatewayModels, CleansSortsAndDeduplicates) {
  test::TempHome home;
  struct Case {
    const char* name;
    std::string body;
    std::vector<RouterModelEntry> entries;
  } cases[] = {
      {"ids trimmed, first of equal ids kept with its modalities",
       R"({"data":[{"id":" m1 ","architecture":{"input_modalities":["text"]}},)"
       R"({"id":"m1","architecture":{"input_modalities":["image"]}}]})",
       {{"m1", Mods({"text"})}}},
      {"Unicode white space trimmed",
       "{\"data\":[{\"id\":\"\xE3\x80\x80m\xC2\xA0\"}]}",
       {{"m", std::nullopt}}},
      {"ids that are not usable strings skipped",
       R"({"data":[{"id":7},{"id":""},{"id":"   "},{"name":"x"},"m0",null,{"id":"ok"}]})",
       {{"ok", std::nullopt}}},
      {"modalities trimmed and lower-cased, blanks and non-strings skipped, repeats kept",
       R"({"data":[{"id":"m","architecture":{"input_modalities":["Text"," IMAGE ","",3,"text"]}}]})",
       {{"m", Mods({"text", "image", "text"})}}},
      {"no usable modality means none",
       R"({"data":[{"id":"a","architecture":{"input_modalities":[]}},)"
       R"({"id":"b","architecture":{"input_modalities":["", 1]}},)"
       R"({"id":"c","architecture":{"input_modalities":"text"}},)"
       R"({"id":"d","architecture":["text"]},{"id":"e","input_modalities":["text"]}]})",
       {{"a", std::nullopt},
        {"b", std::nullopt},
        {"c", std::nullopt},
        {"d", std::nullopt},
        {"e", std::nullopt}}},
      {"byte order: upper case first",
       "{\"data\":[{\"id\":\"apple\"},{\"id\":\"\xC3\xA9\x63lair\"},{\"id\":\"Banana\"},"
       "{\"id\":\"apple\"},{\"id\":\"_x\"}]}",
       {{"Banana", std::nullopt},
        {"_x", std::nullopt},
        {"apple", std::nullopt},
        {"\xC3\xA9\x63lair", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto models = fetch_body(c.body);
    ASSERT_TRUE(models.ok()) << models.error();
    // The comparison covers order as well. By first byte Banana (0x42) comes before _x (0x5F),
    // apple (0x61) and the accented word (0xC3), whatever order the gateway sent.
    EXPECT_EQ(*models, c.entries);
  }
}

// Three outcomes are kept apart: text that does not parse, JSON without a usable model, and too
// many models. JSON of the wrong shape, such as an array at the top, counts as having no models
// and not as bad JSON.
TEST(GatewayModels, RefusesBadAndEmptyLists) {
  test::TempHome home;
  struct Case {
    const char* name;
    std::string body;
    std::string failure;
  } cases[] = {
      {"empty body", "", kModelsNotJson},
      {"not JSON", "<html>", kModelsNotJson},
      {"trailing text", R"({"data":[]} x)", kModelsNotJson},
      {"top-level array", R"([{"id":"m"}])", kRouterHasNoModels},
      {"data is an object", R"({"data":{"id":"m"}})", kRouterHasNoModels},
      {"no data", R"({"models":[{"id":"m"}]})", kRouterHasNoModels},
      {"empty data", R"({"data":[]})", kRouterHasNoModels},
      {"no usable element", R"({"data":[{"id":""},{}]})", kRouterHasNoModels},
      {"2001 usable elements", numbered(2001),
       kTooManyModels + std::string("2000") + kTooManyModelsTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto models = fetch_body(c.body);
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.error(), c.failure);
  }
}

// A gateway that echoes the key as a model id would have it written into
// the state, the catalog and Codex's settings: such ids are left out, and a
// list of nothing else is refused with its own text.
TEST(GatewayModels, IdsHoldingTheKeyAreNoModels) {
  test::TempHome home;
  const std::string key = "Zq7vN2pLx9WkT4bH";  // no prefix a pattern knows
  // Two elements joined by a comma, ready to follow others in a data array. The first id is the
  // key itself, the second only contains it, so a test for equal strings would let the second
  // through.
  const std::string echoed = R"({"id":")" + key +
                             R"(","architecture":{"input_modalities":["text"]}})" +
                             R"(,{"id":"echo Bearer )" + key + R"("})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> key;
    std::vector<std::string> ids;  // empty: refused
    std::string failure;
  } cases[] = {
      {"echoes among real models", R"({"data":[{"id":"m-1"},)" + echoed + "]}", key, {"m-1"}, ""},
      {"nothing but echoes", R"({"data":[)" + echoed + "]}", key, {}, kModelIdsHoldTheKey},
      {"an echo and a blank id",
       R"({"data":[{"id":" "},)" + echoed + "]}",
       key,
       {},
       kModelIdsHoldTheKey},
      // Without a key (or one too short to hold) the same ids are models.
      {"no key",
       R"({"data":[)" + echoed + "]}",
       std::nullopt,
       {"Zq7vN2pLx9WkT4bH", "echo Bearer Zq7vN2pLx9WkT4bH"},
       ""},
      {"five-byte key", R"({"data":[{"id":"m-abcde"}]})", "abcde", {"m-abcde"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.on_models(test::json(200, c.body));
    auto models = fetch_router_models(new_router_client(gateway.base_url(), c.key, quick_models()));
    if (c.ids.empty()) {
      EXPECT_EQ(models.ok() ? "<ok>" : models.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(models.ok()) << models.error();
    std::vector<std::string> ids;
    for (const auto& entry : *models) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.ids);
    // The first echo reports a modality, so an empty map shows that the key has not slipped in
    // there as a map key either. Without a key the echo is an ordinary model and would rightly be
    // in the map.
    if (c.key) {
      EXPECT_TRUE(collect_model_modalities(*models).empty());
    }
  }
}

TEST(GatewayModels, LooksAtNoMoreThan2001Elements) {
  test::TempHome home;
  // Exactly 2000 is still accepted; the refusal of 2001 is among the cases of
  // RefusesBadAndEmptyLists.
  auto all = fetch_body(numbered(2000));
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->size(), 2000u);

  // One blank among the first 2001; the 999 usable ones after them are
  // never looked at, or the list would be refused as too long.
  auto capped = fetch_body(numbered(3000, 17));
  ASSERT_TRUE(capped.ok()) << capped.error();
  ASSERT_EQ(capped->size(), 2000u);
  EXPECT_EQ(capped->front().id, "m00000");
  // The first 2001 elements have the indices 0 to 2000. Less the blank at 17 they give exactly
  // 2000 models, the last of them m02000.
  EXPECT_EQ(capped->back().id, "m02000");
}

TEST(GatewayModels, EmptyListPointsALocalOllamaUserAtPull) {
  // The gateway is reached through the proxy variable, so it can stand in
  // for a server at any address.
  struct Case {
    const char* base;
    const char* failure;
  } cases[] = {
      {"http://localhost:11434/v1", kOllamaHasNoModels},
      {"http://127.0.0.1:11434/v1", kOllamaHasNoModels},
      {"http://127.0.0.2:11434/v1", kRouterHasNoModels},
      {"http://localhost:8080/v1", kRouterHasNoModels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    test::TempHome home;
    FakeGateway gateway;
    gateway.on_models(test::json(200, R"({"object":"list","data":[]})"));
    home.set_env("ALL_PROXY", gateway.origin());
    auto models = fetch_router_models(new_router_client(c.base, std::nullopt, quick_models()));
    EXPECT_EQ(models.ok() ? "<ok>" : models.error(), c.failure);
    // One request also shows that an empty list is not asked for again, and it guards the index on
    // the next line.
    ASSERT_EQ(gateway.request_count(), 1u);
    // A client that talks plain HTTP through a proxy puts the whole URL in the request line, so
    // the target shows the address the client meant to reach and not just a path.
    EXPECT_EQ(gateway.requests()[0].target, std::string(c.base) + "/models");
  }
}

TEST(GatewayModels, ModalitiesMapHoldsOnlyModelsThatReportSome) {
  const std::vector<RouterModelEntry> entries = {
      {"b", Mods({"text"})},
      {"a", std::nullopt},
      {"B", Mods({"image", "text"})},
      {"b", Mods({"audio"})},  // a later repeat wins
  };
  // Names that differ in case are separate keys, and "a" has none because it reported nothing. The
  // second "b" replaces the first one's list, leaving "audio" without "text".
  EXPECT_EQ(collect_model_modalities(entries),
            (ModelModalities{{"B", {"image", "text"}}, {"b", {"audio"}}}));
  EXPECT_TRUE(collect_model_modalities({}).empty());
  EXPECT_TRUE(collect_model_modalities({{"a", std::nullopt}}).empty());
}

}  // namespace
}  // namespace helmwise
