#include "codex_app/theme_injection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "codex_app/failure_texts.h"
#include "common/failure_texts.h"
#include "support/fake_websocket_server.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using Json = nlohmann::json;
using test::FakeWebSocketServer;
using test::Standins;
using test::TempHome;
using test::ws_text;
using test::WsFrame;

constexpr const char* kExecutable = R"(C:\Program Files\WindowsApps\OpenAI.Codex\app\ChatGPT.exe)";
constexpr const char* kPending = kWindowsSetupPending;
constexpr const char* kAddScript = "Page.addScriptToEvaluateOnNewDocument";

// Keeps the waits tiny, so that cases which go through ten probes still end quickly.
const ThemeInjectionTiming kQuick{std::chrono::milliseconds(1)};

// 400 characters is well over the 21 that make a complete page ready.
Json ready_value() { return {{"pending", false}, {"readyState", "complete"}, {"textLength", 400}}; }

// How one page of the fake endpoint answers.
struct PageScript {
  // The n-th probe gets the n-th value (the last repeats); null answers
  // with a result that has no value.
  std::vector<Json> probes = {ready_value()};
  // The value Runtime.evaluate of the page script returns; null: none.
  Json confirms = true;
  // Answer Page.addScriptToEvaluateOnNewDocument with an "error" member.
  bool refuse_add_script = false;
  // Answer a probe with a close frame, which ends the probe's read.
  bool close_on_probe = false;
};

// One command as it arrived. The id matters to the tests: probes count up from 10, while the two
// injection commands have 1 and 2.
struct Received {
  std::string page;
  std::uint64_t id;
  std::string method;
  Json params;
};

using Pages = std::map<std::string, PageScript>;

// One DevTools endpoint with pages P1, P2, ... that answer as scripted and
// log every command they get.
class FakeEndpoint {
 public:
  explicit FakeEndpoint(std::map<std::string, PageScript> pages)
      : pages_(std::move(pages)),
        server_(FakeWebSocketServer::AnswerEach{},
                [this](const std::string& path, const std::string& message) {
                  return answer(path, message);
                }) {}

  // The page's name ends the address, and answer() takes it from there to find the script for the
  // connection.
  CdpTarget target(const std::string& page) const {
    return {"page", "app://-/index.html", server_.url("127.0.0.1", page)};
  }
  std::uint16_t port() const { return server_.port(); }

  // Hands out a copy made under the lock, so callers can walk it while answer() may still be
  // adding entries.
  std::vector<Received> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::uint64_t> ids(const std::string& page, const std::string& method) const {
    std::vector<std::uint64_t> out;
    for (const Received& r : log()) {
      if (r.page == page && r.method == method) out.push_back(r.id);
    }
    return out;
  }
  // Probes and the page script both travel as Runtime.evaluate, so only the expression tells them
  // apart.
  std::size_t probes(const std::string& page) const {
    std::size_t n = 0;
    for (const Received& r : log()) {
      if (r.page == page && r.method == "Runtime.evaluate" &&
          r.params.value("expression", "") == READINESS_PROBE_EXPRESSION) {
        ++n;
      }
    }
    return n;
  }
  // Counts attempts: a command that the page refuses is in the log too.
  std::size_t injections() const {
    std::size_t n = 0;
    for (const Received& r : log()) n += r.method == kAddScript;
    return n;
  }

 private:
  // Logs the command first and then picks the reply, so a command answered with an error or a
  // close frame is counted as well.
  std::vector<WsFrame> answer(const std::string& path, const std::string& message) {
    const Json command = Json::parse(message);
    // A path ending in "/P1" gives "P1".
    const std::string page = path.substr(path.rfind('/') + 1);
    const std::uint64_t id = command["id"].get<std::uint64_t>();
    // Held to the end, because the probe counter below is shared between connections just like the
    // log.
    std::lock_guard lock(mutex_);
    log_.push_back({page, id, command["method"], command["params"]});
    // Throws for a page the test did not script.
    const PageScript& script = pages_.at(page);
    Json reply = {{"id", id}};
    if (command["method"] == kAddScript) {
      if (script.refuse_add_script) {
        reply["error"] = {{"code", -32000}, {"message", "no"}};
      } else {
        reply["result"] = {{"identifier", "1"}};
      }
    } else if (command["params"]["expression"] == READINESS_PROBE_EXPRESSION) {
      if (script.close_on_probe) return {test::ws_close()};
      const std::size_t n = probe_count_[page]++;
      // With three values, probes 1 to 3 get indexes 0 to 2 and a fifth probe gets min(4, 2) = 2,
      // the last again. The list must not be empty, or size() - 1 would wrap round.
      const Json& value = script.probes[std::min(n, script.probes.size() - 1)];
      reply["result"] = {{"result", {{"type", "object"}}}};
      // Leaving the member out differs from sending null: it is the reply of an evaluation that
      // gave no value.
      if (!value.is_null()) reply["result"]["result"]["value"] = value;
    } else {
      reply["result"] = {{"result", {{"type", "boolean"}}}};
      if (!script.confirms.is_null()) reply["result"]["result"]["value"] = script.confirms;
    }
    return {ws_text(reply.dump())};
  }

  std::map<std::string, PageScript> pages_;
  mutable std::mutex mutex_;
  std::vector<Received> log_;
  std::map<std::string, std::size_t> probe_count_;
  // Last on purpose: its callback uses the members above, which must exist before it starts and
  // outlive it when the endpoint goes.
  FakeWebSocketServer server_;
};

// An installed, trusted app by default, so a test changes only the path it is about.
OfficialAppEvidence evidence(const std::string& path = kExecutable) {
  OfficialAppEvidence e;
  e.state = "installed";
  e.source = "microsoft-store";
  e.executablePath = path;
  e.installed = true;
  e.trusted = true;
  return e;
}

ThemeInjection focus_injection() { return {"focus", "html { color: red; }", std::nullopt}; }

// Sets up the owner check so that it passes unless a test says otherwise. Tests that need a
// scenario of their own call inject_theme() directly, because inject() writes the scenario anew.
class InjectThemeTest : public testing::Test {
 protected:
  void SetUp() override { owner_is(kExecutable); }

  // Codex's executable at `path` listens on every port the check asks for.
  void owner_is(const std::string& path) {
    // No listener is entered yet, since the port is known only once the test has made its
    // endpoint; the path is kept for listens_on().
    standins_.set_scenario({{"listeners", Json::array()}});
    listener_path_ = path;
  }
  void listens_on(std::uint16_t port) {
    standins_.set_scenario(
        {{"listeners", Json::array({{{"port", port}, {"pid", 4242}, {"path", listener_path_}}})}});
  }

  // Registers the endpoint's port right before the call, so the owner check finds exactly one
  // listener there. The targets keep the order of the names, which the tests on order rely on.
  Status inject(FakeEndpoint& endpoint, const std::vector<std::string>& pages,
                const OfficialAppEvidence& e = evidence(),
                const ThemeInjection& injection = focus_injection()) {
    listens_on(endpoint.port());
    std::vector<CdpTarget> targets;
    for (const std::string& page : pages) targets.push_back(endpoint.target(page));
    return inject_theme(endpoint.port(), e, injection, std::move(targets), kQuick);
  }

  TempHome home_;
  Standins standins_{home_};
  std::string listener_path_;
};

TEST_F(InjectThemeTest, ReadyPagesAreProbedOnceThenInjectedWithTheOnePageScript) {
  FakeEndpoint endpoint(Pages{{"P1", {}}, {"P2", {}}});
  const ThemeInjection injection{"art-wukong", "html { color: blue; }",
                                 "data:image/png;base64,AAAA"};

  auto result = inject(endpoint, {"P1", "P2"}, evidence(), injection);

  ASSERT_TRUE(result.ok()) << result.error();
  const std::string script = build_theme_page_script(injection);
  // Two probes and two injection commands for each of the two pages: 2 + 2 * 2 = 6.
  const std::vector<Received> log = endpoint.log();
  // Both probes come before any injection, in list order.
  ASSERT_EQ(log.size(), 6u);
  std::vector<std::string> order;
  for (const Received& r : log) order.push_back(r.page + " " + std::to_string(r.id));
  // The ids start over for each page, so equal ids on P1 and P2 are expected.
  EXPECT_EQ(order, (std::vector<std::string>{"P1 10", "P2 10", "P1 1", "P1 2", "P2 1", "P2 2"}));
  EXPECT_EQ(log[0].params, (Json{{"expression", READINESS_PROBE_EXPRESSION},
                                 {"awaitPromise", true},
                                 {"returnByValue", true}}));
  EXPECT_EQ(log[2].method, kAddScript);
  // The same script goes in twice: registered here for documents the page loads later, then
  // evaluated for the one it shows now.
  EXPECT_EQ(log[2].params, (Json{{"source", script}}));
  EXPECT_EQ(log[3].method, "Runtime.evaluate");
  EXPECT_EQ(log[3].params,
            (Json{{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}}));

  // The owner check: the verified path and the endpoint's port.
  const auto calls = standins_.calls_of("powershell.exe", "listener");
  // One check covers the whole call, however many pages it has.
  ASSERT_EQ(calls.size(), 1u);
  const auto args = calls[0]["args"];
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-NonInteractive");
  EXPECT_EQ(args[2], "-Command");
  EXPECT_EQ(args[3], build_port_owner_check_script(kExecutable, endpoint.port()));
}

struct ProbeCase {
  const char* name;
  std::vector<Json> probes;
  std::size_t expected_probes;
};
// GoogleTest finds this by overload and prints the name in failures instead of the raw bytes of
// the case.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeReadinessTest : public InjectThemeTest, public testing::WithParamInterface<ProbeCase> {};

// However the probes end, the page is injected; only the number of probes
// tells whether it was found ready.
TEST_P(ProbeReadinessTest, ProbesUntilReadyOrTenTimes) {
  // The inner braces fill PageScript from its first member, so probes has to stay first there; the
  // other members keep their defaults.
  FakeEndpoint endpoint(Pages{{"P1", {GetParam().probes}}});

  auto result = inject(endpoint, {"P1"});

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(endpoint.probes("P1"), GetParam().expected_probes);
  // The log has the page script's Runtime.evaluate as well, but with id 2 and after the probes, so
  // the first entry is a probe.
  EXPECT_EQ(endpoint.ids("P1", "Runtime.evaluate").front(), 10u);
  if (GetParam().expected_probes == 10) {
    // Index 9 is the tenth probe, with id 10 + 9 = 19.
    EXPECT_EQ(endpoint.ids("P1", "Runtime.evaluate")[9], 19u);
  }
  EXPECT_EQ(endpoint.injections(), 1u);
}

// The length is taken as Json, so that a case can pass a fraction such as 21.5.
Json probe(const char* state, Json length) {
  return {{"pending", false}, {"readyState", state}, {"textLength", std::move(length)}};
}

// The cases sit on both sides of the limit: 21 characters are enough on the first probe, 20 use up
// all ten. The names become part of the test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Values, ProbeReadinessTest,
    testing::Values(ProbeCase{"CompleteWith21CharactersIsReady", {probe("complete", 21)}, 1},
                    ProbeCase{"CompleteWith20CharactersNeverIs", {probe("complete", 20)}, 10},
                    ProbeCase{"LongTextStillLoadingIsNot", {probe("interactive", 5000)}, 10},
                    ProbeCase{"ALengthWithAFractionIsNoCount", {probe("complete", 21.5)}, 10},
                    ProbeCase{"NoValueInTheReply", {Json(nullptr)}, 10},
                    ProbeCase{
                        "ReadyOnTheThirdProbe",
                        {probe("loading", 0), probe("interactive", 30), probe("complete", 30)},
                        3}),
    [](const auto& info) { return std::string(info.param.name); });

// The letter case of the setup text is the page expression's business (see
// the Node test); here the page simply reports it.
TEST_F(InjectThemeTest, TheSetupScreenStopsEverythingBeforeAnyInjection) {
  Json pending = probe("complete", 400);
  // All else says ready, complete with 400 characters, so this also shows that the setup screen
  // outweighs readiness.
  pending["pending"] = true;
  // P1 is ready and already probed; P2 shows the setup screen after a first
  // probe that was not ready; P3 is never reached.
  FakeEndpoint endpoint(Pages{{"P1", {}}, {"P2", {{probe("loading", 0), pending}}}, {"P3", {}}});

  auto result = inject(endpoint, {"P1", "P2", "P3"});

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kPending);
  EXPECT_EQ(endpoint.probes("P1"), 1u);
  EXPECT_EQ(endpoint.probes("P2"), 2u);
  EXPECT_EQ(endpoint.probes("P3"), 0u);
  // P1 was found ready, yet gets nothing: injections wait until the whole list has been probed.
  EXPECT_EQ(endpoint.injections(), 0u);
}

TEST(ProbeValue, PendingOnlyOnJsonTrueAndReadyOnlyOnACountOfAtLeast21) {
  // The strings "true" and "21" below must not pass for the JSON values they look like, and a
  // value that is no object, such as an array, must be handled too.
  EXPECT_TRUE(probe_value_is_pending({{"pending", true}}));
  EXPECT_FALSE(probe_value_is_pending({{"pending", "true"}}));
  EXPECT_FALSE(probe_value_is_pending(Json::array({true})));
  EXPECT_FALSE(probe_value_is_ready({{"readyState", "complete"}, {"textLength", -30}}));
  EXPECT_FALSE(probe_value_is_ready({{"readyState", "complete"}, {"textLength", "21"}}));
  EXPECT_FALSE(probe_value_is_ready({{"readyState", "Complete"}, {"textLength", 21}}));
}

// Unlike a page that merely stays unready, which is injected after ten probes, a broken probe call
// ends the whole operation.
TEST_F(InjectThemeTest, AProbeCallFailureEndsTheOperationWithItsText) {
  PageScript closing;
  closing.close_on_probe = true;
  FakeEndpoint endpoint(Pages{{"P1", {}}, {"P2", closing}, {"P3", {}}});

  auto result = inject(endpoint, {"P1", "P2", "P3"});

  ASSERT_FALSE(result.ok());
  // Only the start is compared, since details of the read failure may follow the fixed text.
  EXPECT_EQ(result.error().rfind(kThemeCommandReadFailed, 0), 0u) << result.error();
  EXPECT_EQ(endpoint.probes("P3"), 0u);
  EXPECT_EQ(endpoint.injections(), 0u);
}

TEST_F(InjectThemeTest, AnAddressOffLoopbackOrThePortIsRefusedBeforeConnecting) {
  FakeEndpoint endpoint(Pages{{"P1", {}}});
  const std::string port = std::to_string(endpoint.port());
  // Each address breaks one rule: a host that is not loopback, a port other than the endpoint's,
  // and wss in place of ws.
  for (const std::string& address : std::vector<std::string>{
           "ws://10.0.0.7:" + port + "/devtools/page/P1", "ws://127.0.0.1:1/devtools/page/P1",
           "wss://127.0.0.1:" + port + "/devtools/page/P1"}) {
    SCOPED_TRACE(address);
    listens_on(endpoint.port());
    // The bad address comes second, after a good one, so a check made only when a page's turn
    // comes would already have touched P1.
    auto result = inject_theme(endpoint.port(), evidence(), focus_injection(),
                               {endpoint.target("P1"), {"page", "app://-/x", address}}, kQuick);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kDebugTargetNotLoopback);
    EXPECT_EQ(endpoint.injections(), 0u);
  }
}

// What the two pages answer and the result that must follow. Both stay at the default ready probe,
// so the outcome depends on the injection alone.
struct OutcomeCase {
  const char* name;
  PageScript first;
  PageScript second;
  const char* expected_failure;  // nullptr: success
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class InjectionOutcomeTest : public InjectThemeTest,
                             public testing::WithParamInterface<OutcomeCase> {};

TEST_P(InjectionOutcomeTest, OnePageConfirmingIsEnoughElseTheLastFailureCounts) {
  FakeEndpoint endpoint(Pages{{"P1", GetParam().first}, {"P2", GetParam().second}});

  auto result = inject(endpoint, {"P1", "P2"});

  if (GetParam().expected_failure == nullptr) {
    EXPECT_TRUE(result.ok()) << result.error();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), GetParam().expected_failure);
  }
  // A failing page does not stop the next one.
  EXPECT_EQ(endpoint.injections(), 2u);
}

// The value is what the page script evaluates to; only JSON true counts as success.
PageScript confirming(Json value) {
  PageScript page;
  page.confirms = std::move(value);
  return page;
}
// The page turns down the first of the two commands, so its failure text carries the error member
// of the reply.
PageScript refusing() {
  PageScript page;
  page.refuse_add_script = true;
  return page;
}

// The two cases where both pages fail use the same failures in opposite order, which shows that
// the text follows the position in the list and not the kind of failure.
INSTANTIATE_TEST_SUITE_P(
    Values, InjectionOutcomeTest,
    testing::Values(
        OutcomeCase{"FirstConfirmsSecondFails", confirming(true), confirming(false), nullptr},
        OutcomeCase{"FirstFailsSecondConfirms", refusing(), confirming(true), nullptr},
        OutcomeCase{"BothFailTheSecondsTextWins", confirming(false), refusing(),
                    R"(Codex 拒绝主题命令: {"code":-32000,"message":"no"})"},
        OutcomeCase{"BothFailTheOtherWayRound", refusing(), confirming(false), kThemeNotConfirmed},
        // A script that threw: the reply has no value.
        OutcomeCase{"NoValueIsNoConfirmation", confirming(nullptr), confirming(nullptr),
                    kThemeNotConfirmed},
        OutcomeCase{"OnlyJsonTrueConfirms", confirming("true"), confirming(1), kThemeNotConfirmed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InjectThemeTest, AnEmptyListStillChecksTheOwner) {
  FakeEndpoint endpoint(Pages{});
  auto result = inject(endpoint, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kNoPageToTheme);
  // The owner check comes before the look at the list, so it has run even though there was nothing
  // to inject.
  EXPECT_EQ(standins_.calls_of("powershell.exe", "listener").size(), 1u);
}

TEST_F(InjectThemeTest, NoExecutablePathRunsNothing) {
  FakeEndpoint endpoint(Pages{{"P1", {}}});
  OfficialAppEvidence e = evidence();
  // The evidence still says installed and trusted; without a path there is nothing to compare the
  // port's owner with, so neither powershell.exe nor a page may be reached.
  e.executablePath.reset();
  auto result = inject(endpoint, {"P1"}, e);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kNoExecutablePath);
  EXPECT_TRUE(standins_.calls().empty());
  EXPECT_TRUE(endpoint.log().empty());
}

// What the port-owner check fails with when the script throws: its own
// message after the program's name.
std::string powershell_failed(const char* message) {
  return std::string("powershell.exe") + kProgramFailed + message;
}
// The cases below keep a pointer into this string, so it has to live as long as they do.
const std::string kOwnerNotVerified =
    powershell_failed("Listener owner is not the verified ChatGPT executable");

// The path we expect against the one found on the port; a null failure means that the injection
// must go through.
struct OwnerCase {
  const char* name;
  std::string verified_path;  // the evidence's executable path
  std::string listener_path;  // the path of the process on the port
  const char* expected_failure;
};
void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class PortOwnerTest : public InjectThemeTest, public testing::WithParamInterface<OwnerCase> {};

// The stand-in powershell.exe reads the expected path back out of the
// script the way PowerShell does, so an undoubled quote would cut it short.
TEST_P(PortOwnerTest, OnlyTheVerifiedExecutableOnThePortPasses) {
  FakeEndpoint endpoint(Pages{{"P1", {}}});
  // Only stores the path; inject() enters it together with the endpoint's port.
  owner_is(GetParam().listener_path);

  auto result = inject(endpoint, {"P1"}, evidence(GetParam().verified_path));

  if (GetParam().expected_failure == nullptr) {
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(endpoint.injections(), 1u);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), GetParam().expected_failure);
    // Stricter than counting injections: a page behind an unverified port must not even be probed.
    EXPECT_TRUE(endpoint.log().empty());
  }
}

// PowerShell takes the typographic quote U+2019 for a single quote too, so it needs the same
// doubling as the plain one. In the last case an undoubled quote would end the literal at
// C:\Users\O, which is just the listener's path, and the wrong program would pass.
INSTANTIATE_TEST_SUITE_P(
    Values, PortOwnerTest,
    testing::Values(OwnerCase{"SamePath", kExecutable, kExecutable, nullptr},
                    OwnerCase{"OtherLetterCase", kExecutable,
                              R"(c:\program files\windowsapps\openai.codex\APP\chatgpt.EXE)",
                              nullptr},
                    OwnerCase{"QuoteInThePath", R"(C:\Users\O'Brien\Codex\ChatGPT.exe)",
                              R"(C:\Users\O'Brien\Codex\ChatGPT.exe)", nullptr},
                    OwnerCase{"TypographicQuoteInThePath", "C:\\Users\\O\u2019Brien\\ChatGPT.exe",
                              "C:\\Users\\O\u2019Brien\\ChatGPT.exe", nullptr},
                    OwnerCase{"AnotherProgram", kExecutable, R"(C:\Tools\listener.exe)",
                              kOwnerNotVerified.c_str()},
                    OwnerCase{"QuoteCutsNoPrefixMatch", R"(C:\Users\O'Brien\ChatGPT.exe)",
                              R"(C:\Users\O)", kOwnerNotVerified.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

// The first two cases fail inside the check script, which reports its own message; the other three
// let powershell.exe succeed with output that is not a single OK.
TEST_F(InjectThemeTest, OwnerCheckFailuresAndOtherOutputStopBeforeAnyPage) {
  struct Case {
    Json scenario;
    std::string expected;
  };
  FakeEndpoint endpoint(Pages{{"P1", {}}});
  // Both entries have the right path, so the number of listeners alone has to cause the failure.
  const Json two_listeners =
      Json::array({{{"port", endpoint.port()}, {"pid", 1}, {"path", kExecutable}},
                   {{"port", endpoint.port()}, {"pid", 2}, {"path", kExecutable}}});
  const std::vector<Case> cases = {
      {{{"listeners", Json::array()}},
       powershell_failed("No matching MSFT_NetTCPConnection objects found")},
      {{{"listeners", two_listeners}}, powershell_failed("Unexpected listener count")},
      {{{"powershell.exe", {{"listener", {{"stdout", "ok\n"}}}}}}, kDebugPortOwnerUnverified},
      {{{"powershell.exe", {{"listener", {{"stdout", "OK\nOK\n"}}}}}}, kDebugPortOwnerUnverified},
      {{{"powershell.exe", {{"listener", {{"stdout", ""}}}}}}, kDebugPortOwnerUnverified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    // Replaced for each case, while the endpoint stays the same throughout the test.
    standins_.set_scenario(c.scenario);
    auto result = inject_theme(endpoint.port(), evidence(), focus_injection(),
                               {endpoint.target("P1")}, kQuick);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
  }
  // Blanks around the OK are fine.
  standins_.set_scenario({{"powershell.exe", {{"listener", {{"stdout", "  OK \r\n"}}}}}});
  auto result =
      inject_theme(endpoint.port(), evidence(), focus_injection(), {endpoint.target("P1")}, kQuick);
  EXPECT_TRUE(result.ok()) << result.error();
  // The count covers the refused cases above as well, so a total of one proves that none of them
  // injected anything.
  EXPECT_EQ(endpoint.injections(), 1u);
}

// Looks at the script's text itself, where the other owner tests see only its effect.
TEST(PortOwnerCheckScript, QuotesThePathAndNamesThePort) {
  const std::string script = build_port_owner_check_script(R"(C:\O'Brien\ChatGPT.exe)", 9341);
  EXPECT_NE(script.find(R"($expected = 'C:\O''Brien\ChatGPT.exe')"), std::string::npos) << script;
  // The blank after the number keeps a longer one, such as 93410, from matching.
  EXPECT_NE(script.find("-LocalPort 9341 "), std::string::npos) << script;
  // No placeholder may be left unfilled.
  EXPECT_EQ(script.find("__"), std::string::npos) << script;
}

TEST(ThemePageScript, TextsGoInAsJsonLiteralsWithoutSearchingThemForHoles) {
  // The style sheet holds text that looks like placeholders. Filling the template by repeated
  // search and replace would find these and put the key or the picture inside the sheet.
  const ThemeInjection injection{"focus", "a \"b\" \\ __THEME_KEY__ __CUSTOM_IMAGE__\n</style>",
                                 "data:image/png;base64,QUJD"};
  const std::string script = build_theme_page_script(injection);
  // In this raw string \n is a backslash and an n: the line break must arrive escaped, since a
  // bare one would end the JavaScript literal.
  EXPECT_NE(
      script.find(R"(style.textContent = "a \"b\" \\ __THEME_KEY__ __CUSTOM_IMAGE__\n</style>";)"),
      std::string::npos)
      << script;
  EXPECT_NE(script.find(R"(const imageDataUrl = "data:image/png;base64,QUJD";)"),
            std::string::npos);
  EXPECT_NE(script.find(R"(dataset.helmwiseTheme === "focus";)"), std::string::npos);
  // The only placeholder that can be looked for here, as the style sheet rightly keeps the other
  // two.
  EXPECT_EQ(script.find("__IMAGE_PART__"), std::string::npos);

  // Without a picture the script must still clear away what an earlier picture theme left, but
  // declare no image of its own.
  const std::string without = build_theme_page_script({"focus", "", std::nullopt});
  EXPECT_NE(without.find(THEME_CLEANUP_SCRIPT), std::string::npos);
  EXPECT_EQ(without.find("imageDataUrl"), std::string::npos);
}

}  // namespace
}  // namespace helmwise
