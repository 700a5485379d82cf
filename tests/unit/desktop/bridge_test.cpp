/*
 * Runs the bridge script in a real JavaScript engine and checks both directions between the page
 * and the native side. Native data goes out as script text made by js_string_literal and
 * event_script, and must arrive as the same data. Calls from the page go through invoke to a
 * scripted postMessage, whose promises the tests settle by hand. The native reading of such calls,
 * parse_invoke_message, is tested directly on texts, including its size limit.
 */
#include "desktop/bridge.h"

#include <jsc/jsc.h>

#include <string>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "contracts/results.h"

// The engine's garbage-collected heap lives outside malloc, where the leak
// checker cannot see the pointers into it: what only that heap holds looks
// leaked at exit.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // The leak checker looks this function up by name, hence the C linkage. The text is matched
  // against the library names in a leak's stack, so it has to follow the name of the engine
  // library that is linked.
  return "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace helmwise::desktop {
namespace {
using json::Value;

// A bare JavaScript engine: enough to run what the web view would run.
// All contexts share one machine that is never torn down: the engine's
// teardown calls back into this binary's copy of the C++ runtime, which
// the sanitizer build would report against the engine's private types.
JSCVirtualMachine* machine() {
  static JSCVirtualMachine* vm = jsc_virtual_machine_new();
  return vm;
}

// One context with its own globals, so scripts of one test do not see those of another, although
// the machine beneath is shared. Globals set by one eval call stay for the next.
class Js {
 public:
  Js() : context_(jsc_context_new_with_virtual_machine(machine())) {
    // window is made the global object, as in a browser, so a script may set window.x and read
    // plain x. console.error swallows whatever is logged.
    eval("var window = globalThis; var console = { error: function () {} };");
  }
  ~Js() { g_object_unref(context_); }

  // Returns the script's last value as text. A thrown exception is recorded as a test failure and
  // then cleared, so that the next call does not report it again.
  std::string eval(const std::string& code) {
    JSCValue* value =
        jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "script failed: " << jsc_exception_get_message(e) << "\n" << code;
      jsc_context_clear_exception(context_);
    }
    // The engine hands over a newly allocated C string, freed here with g_free. Text after a NUL
    // would be lost in the copy, so callers escape such values first.
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    g_object_unref(value);
    return out;
  }

 private:
  JSCContext* context_;
};

// Does what encodeURIComponent does in JavaScript, working on the UTF-8 bytes: letters, digits and
// the listed marks stay, and any other byte becomes % with two upper-case hex digits. é, the bytes
// C3 A9, gives %C3%A9.
std::string uri_component(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      append_hex_byte(out, c, HexCase::Upper);
    }
  }
  return out;
}

// Texts that break out of a carelessly written literal: line separators, quotes, a final
// backslash, markup that ends or comments out a script element, control characters and template
// syntax. The length 8 keeps the part after the NUL.
const std::string kHostile[] = {
    "plain",
    "line\u2028separator\u2029paragraph",
    "\"quoted\" and 'single' and `back`",
    "back\\slash\\",
    "</script><script>alert(1)</script>",
    "<!-- comment -->",
    std::string("nul\0byte", 8),
    "tab\tnewline\nreturn\r\x1f\x7f",
    "中文 emoji 🙂",
    "${template} \\u2028",
};

TEST(Bridge, StringLiteralsRoundTripAndStaySafeInAnyScript) {
  Js js;
  for (const std::string& text : kHostile) {
    SCOPED_TRACE(text);
    std::string literal = js_string_literal(text);
    EXPECT_EQ(literal.find("\u2028"), std::string::npos);
    EXPECT_EQ(literal.find("\u2029"), std::string::npos);
    EXPECT_EQ(literal.find("</"), std::string::npos);
    EXPECT_EQ(literal.find("<!--"), std::string::npos);
    EXPECT_EQ(literal.find('\n'), std::string::npos);
    EXPECT_EQ(literal.find('\0'), std::string::npos);
    // The value comes back percent-encoded because a C string could not carry the NUL. Together
    // with the checks above, this shows that the escapes alter the spelling and not the text.
    EXPECT_EQ(js.eval("encodeURIComponent(" + literal + ")"), uri_component(text));
  }
}

TEST(Bridge, EventScriptHandsThePayloadToListenersAsData) {
  Js js;
  js.eval("window.webkit = { messageHandlers: { helmwise: { postMessage: function () {} } } };");
  js.eval(std::string(bridge_script()));
  // The first listener throws on purpose: the second must still get every event. The third waits
  // for another event name, so its counter has to stay 0.
  js.eval(
      "var got = []; var other = 0;"
      "window.__HELMWISE__.listen('installer-log', function (e) { throw new Error('first'); });"
      "window.__HELMWISE__.listen('installer-log', function (e) { got.push(e); });"
      "window.__HELMWISE__.listen('installer-stage', function () { other++; });");

  Value payload = Value::object();
  // The size is read before the new key is inserted, so the ten texts get the keys t0 to t9.
  for (const std::string& text : kHostile) payload["t" + std::to_string(payload.size())] = text;
  payload["list"] = Value::array({1, true, nullptr, "</script>"});
  js.eval(event_script("installer-log", payload));
  js.eval(event_script("installer-log", Value("line\u2028\n")));
  // An event nobody listens to must pass quietly; an exception would be recorded by eval as a
  // failure.
  js.eval(event_script("not-listened", Value(1)));

  Value first = Value::object();
  first["event"] = "installer-log";
  first["payload"] = payload;
  Value second = Value::object();
  second["event"] = "installer-log";
  second["payload"] = "line\u2028\n";
  EXPECT_EQ(js.eval("JSON.stringify(got)"), to_compact_json(Value::array({first, second})));
  EXPECT_EQ(js.eval("other"), "0");
}

// The bridge as the page sees it, over a scripted message channel.
class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // postMessage stores the text and returns a promise left open in pending, so posted[i] and
    // pending[i] belong to the same call and a test chooses when and how it settles.
    js.eval(
        "var posted = []; var pending = []; var results = [];"
        "window.webkit = { messageHandlers: { helmwise: { postMessage: function (m) {"
        "  posted.push(m);"
        "  return new Promise(function (res, rej) { pending.push({ res: res, rej: rej }); });"
        "} } } };");
    js.eval(std::string(bridge_script()));
  }

  // Calls invoke with `args` (script text) and records how it settled.
  void invoke(const std::string& name, const std::string& args) {
    // args is pasted straight after the name, so it is either empty or starts with its own comma.
    // A rejection also records typeof, which tells an error object from a plain text.
    js.eval("window.__HELMWISE__.invoke(" + js_string_literal(name) + args +
            ").then(function (v) { results.push(['resolved', JSON.stringify(v)]); },"
            " function (e) { results.push(['rejected', typeof e, JSON.stringify(e)]); });");
  }

  Js js;
};

TEST_F(BridgeScript, PostsEachCallAsOneJsonText) {
  invoke("get_system_status", "");
  invoke("discover_models", ", { request: { gateway: 'http://x/v1', key: '</script>' } }");
  invoke("import_theme_image", ", new Uint8Array([1, 2])");
  EXPECT_EQ(js.eval("posted[0]"), R"({"cmd":"get_system_status","args":{}})");
  EXPECT_EQ(
      js.eval("posted[1]"),
      R"({"cmd":"discover_models","args":{"request":{"gateway":"http://x/v1","key":"</script>"}}})");
  // A byte array is only announced by a flag; its contents are not in the posted text.
  EXPECT_EQ(js.eval("posted[2]"), R"({"cmd":"import_theme_image","bytes":true})");

  // Arguments that cannot travel are refused on the page, nothing is posted.
  invoke("start_setup", ", { options: { n: 1n } }");
  // 1n is a BigInt, which JSON.stringify refuses. The count stays at the three earlier calls, and
  // since those are still open, the first entry in results is this rejection.
  EXPECT_EQ(js.eval("posted.length"), "3");
  EXPECT_EQ(js.eval("results[0][0] + ' ' + results[0][1]"), "rejected string");
}

TEST_F(BridgeScript, SettlesWithTheValueTheErrorObjectOrAText) {
  struct Case {
    std::string reply;  // script that settles the channel's promise
    std::string result;
  };
  // With ok true the promise resolves to the value; with ok false it rejects with the error
  // unchanged, object or text. An answer that is not JSON, or a channel that itself rejects, ends
  // as a text.
  const Case cases[] = {
      {R"(res('{"ok":true,"value":{"x":[1,"a"]}}'))", R"(["resolved","{\"x\":[1,\"a\"]}"])"},
      {R"(res('{"ok":true,"value":null}'))", R"(["resolved","null"])"},
      {R"(res('{"ok":false,"error":{"schemaVersion":1,"code":"OPERATION_BUSY"}}'))",
       R"(["rejected","object","{\"schemaVersion\":1,\"code\":\"OPERATION_BUSY\"}"])"},
      {R"(res('{"ok":false,"error":"command nope not found"}'))",
       R"(["rejected","string","\"command nope not found\""])"},
      {"res('not json')", R"(["rejected","string","\"invalid answer from the native side\""])"},
      {"rej(new Error('IPC call refused'))", R"(["rejected","string","\"IPC call refused\""])"},
  };
  // All calls are opened before the first is answered, so an answer that settled the wrong call
  // would show up.
  for (std::size_t i = 0; i < std::size(cases); ++i) invoke("get_system_status", "");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Promise callbacks run after the script that settles them has finished, so results is read by
    // a separate eval.
    js.eval("(function (p) { p." + cases[i].reply + "; })(pending[" + std::to_string(i) + "])");
    // Each answer settles its own call, in the order the answers arrive.
    EXPECT_EQ(js.eval("JSON.stringify(results[" + std::to_string(i) + "])"), cases[i].result)
        << cases[i].reply;
  }
}

TEST_F(BridgeScript, TheBridgeCannotBeReplacedByThePage) {
  // The two plain assignments must be ignored without throwing, since eval would record an
  // exception as a failure. Only the write to invoke may throw.
  js.eval(
      "window.__HELMWISE__ = null; window.__HELMWISE_DELIVER__ = null;"
      "try { window.__HELMWISE__.invoke = null; } catch (e) {}");
  EXPECT_EQ(js.eval("typeof window.__HELMWISE__.invoke + typeof window.__HELMWISE__.listen"),
            "functionfunction");
  EXPECT_EQ(js.eval("typeof window.__HELMWISE_DELIVER__"), "function");
  js.eval(
      "var r; window.__HELMWISE__.listen('x', function () {}).then(function () {"
      " r = 'stands'; });");
  EXPECT_EQ(js.eval("r"), "stands");
}

TEST(Bridge, ReadsPostedCalls) {
  auto call = parse_invoke_message(R"({"cmd":"apply_appearance","args":{"theme":"focus"}})");
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->name, "apply_appearance");
  EXPECT_EQ(call->args, Value::parse(R"({"theme":"focus"})"));
  EXPECT_FALSE(call->bytes_payload);

  auto bytes = parse_invoke_message(R"({"cmd":"import_theme_image","bytes":true})");
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->bytes_payload);

  // A call without args reads as one with an empty object, so commands need not tell the two
  // apart.
  auto bare = parse_invoke_message(R"({"cmd":"get_system_status"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->args, Value::object());

  // A repeated cmd is refused instead of letting one of the two win, and so is text after the
  // closing brace.
  for (const char* bad : {"", "null", "[]", R"({"args":{}})", R"({"cmd":5})",
                          R"({"cmd":"a","cmd":"b"})", "{\"cmd\":\"a\"} trailing"}) {
    auto refused = parse_invoke_message(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().rfind("invalid IPC call", 0), 0u) << refused.error();
  }
}

// A call of exactly the cap is read; one byte more is refused unparsed.
TEST(Bridge, RefusesACallLongerThanTheCap) {
  const std::string head = R"({"cmd":"store_custom_theme_image","args":{"pad":")";
  const std::string tail = R"("}})";
  for (std::size_t size : {kMaxInvokeMessageBytes, kMaxInvokeMessageBytes + 1}) {
    // The padding fills whatever head and tail leave over: they take 49 and 3 bytes, so a call at
    // the cap of 16777216 has 16777164 letters. Both texts are well-formed JSON, which leaves the
    // length as the only reason to refuse the longer one.
    const std::string text = head + std::string(size - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(text.size(), size);
    auto call = parse_invoke_message(text);
    if (size <= kMaxInvokeMessageBytes) {
      ASSERT_TRUE(call.ok()) << call.error();
      EXPECT_EQ(call->name, "store_custom_theme_image");
    } else {
      ASSERT_FALSE(call.ok());
      EXPECT_EQ(call.error(), "invalid IPC call: larger than 16777216 bytes");
    }
  }
}

}  // namespace
}  // namespace helmwise::desktop
