#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "os/result.h"

namespace helmwise::desktop {

// The script message channel the bridge posts calls to.
inline constexpr const char* kBridgeChannel = "helmwise";

// Runs at document start in the main frame: defines window.__HELMWISE__
// with invoke(name, args) and listen(event, handler).
std::string_view bridge_script();

// A JavaScript string literal (double-quoted) holding `utf8` exactly. Safe
// inside a script element and in any script source: quotes, backslashes,
// control characters, "<", ">", "&", U+2028 and U+2029 are escaped.
std::string js_string_literal(std::string_view utf8);

// The script that hands one event to the page's listeners. The payload goes
// as the text of its JSON, so the page parses data and never runs it.
std::string event_script(std::string_view event, const json::Value& payload);

// One call as the bridge posts it.
struct InvokeMessage {
  std::string name;
  json::Value args = json::Value::object();
  bool bytes_payload = false;
};

// The largest posted call read. The largest real one, a theme image of
// 8 MiB sent as a Base64 data URL, is about 11.2 MB; a longer text is
// refused before it is parsed, since parsing takes many times its size.
inline constexpr std::size_t kMaxInvokeMessageBytes = std::size_t{16} * 1024 * 1024;

// Reads a posted call: {"cmd": text, "args": any} or {"cmd": text,
// "bytes": true}. A failure is the framework's refusal text.
Result<InvokeMessage> parse_invoke_message(std::string_view text);

// The reply the bridge settles its promise with: {"ok":true,"value":...}
// or {"ok":false,"error":...}.
std::string reply_text(bool ok, const json::Value& payload);

}  // namespace helmwise::desktop
