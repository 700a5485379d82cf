/*
 * Carries calls and events between the page's script and native code as JSON text. The injected
 * script posts a call through the message channel, parse_invoke_message checks it and turns it
 * into an InvokeMessage, and reply_text builds the answer that settles the page's promise. In the
 * other direction, event_script writes a script that hands an event to the page's deliver
 * function. The C++ functions share no state; the listener lists live in the page.
 */
#include "desktop/bridge.h"

#include <cstdio>

#include "contracts/results.h"

namespace helmwise::desktop {
namespace {

// The page's only way to the native side. Calls are posted as JSON texts to
// a channel that answers each one; events arrive through a deliver function
// that only the native side calls. Both are fixed properties of the window,
// so nothing the page does later can replace them.
constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__HELMWISE__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.helmwise;
  if (!channel) return;
  var postMessage = channel.postMessage;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var listeners = new Map();

  function text(error) {
    return String(error && error.message !== undefined ? error.message : error);
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var message;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          message = stringify({ cmd: String(name), bytes: true });
        } else {
          message = stringify({ cmd: String(name), args: args === undefined ? {} : args });
        }
      } catch (error) {
        reject(text(error));
        return;
      }
      postMessage.call(channel, message).then(function (reply) {
        var answer;
        try {
          answer = parse(reply);
        } catch (error) {
          reject("invalid answer from the native side");
          return;
        }
        if (answer && answer.ok === true) resolve(answer.value);
        else reject(answer ? answer.error : null);
      }, function (error) {
        reject(text(error));
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    var key = String(event);
    var list = listeners.get(key);
    if (!list) {
      list = [];
      listeners.set(key, list);
    }
    list.push(handler);
    return Promise.resolve();
  }

  function deliver(event, payloadText) {
    var list = listeners.get(event);
    if (!list) return;
    list.slice().forEach(function (handler) {
      var payload;
      try {
        payload = parse(payloadText);
      } catch (error) {
        return;
      }
      try {
        handler({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  Object.defineProperty(window, "__HELMWISE__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: false, configurable: false, writable: false
  });
  Object.defineProperty(window, "__HELMWISE_DELIVER__", {
    value: deliver, enumerable: false, configurable: false, writable: false
  });
})();
)JS";

void append_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

}  // namespace

// A view of static text, valid for the whole run. In the script, deliver walks a copy of the
// listener list, so a handler added during delivery first hears the next event. It parses the
// payload anew for each handler, so one handler's changes do not reach another.
std::string_view bridge_script() { return kBridgeScript; }

std::string js_string_literal(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Unsigned, because with a signed char the bytes of multi-byte UTF-8 would be negative and
    // pass the "< 0x20" test below.
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The `continue` in these cases goes on with the for loop, so an escaped byte is not appended
    // a second time at the bottom.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
        append_escape(out, c);
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_escape(out, c);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line in older script grammars.
    if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
      append_escape(out, static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // With the loop's own ++i this skips all three bytes of the character.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

std::string event_script(std::string_view event, const json::Value& payload) {
  return "window.__HELMWISE_DELIVER__&&window.__HELMWISE_DELIVER__(" + js_string_literal(event) +
         "," + js_string_literal(to_compact_json(payload)) + ");";
}

Result<InvokeMessage> parse_invoke_message(std::string_view text) {
  // A text of exactly the limit, 16777216 bytes, is still read.
  if (text.size() > kMaxInvokeMessageBytes) {
    return failure("invalid IPC call: larger than " + std::to_string(kMaxInvokeMessageBytes) +
                   " bytes");
  }
  auto value = json::parse(text);
  if (!value) return failure("invalid IPC call: " + value.error());
  // The order matters: "cmd" is looked up only in an object that is known to hold it. [1], {} and
  // {"cmd":5} all stop here.
  if (!value->is_object() || !value->contains("cmd") || !(*value)["cmd"].is_string()) {
    return failure("invalid IPC call: expected an object with a text cmd");
  }
  InvokeMessage message;
  message.name = (*value)["cmd"].get<std::string>();
  // Only a literal true counts, and it wins over "args", which then keeps its default empty
  // object. {"bytes":false,"args":[1]} is read as an ordinary call, and args may be any JSON type.
  if (value->contains("bytes") && (*value)["bytes"] == true) {
    message.bytes_payload = true;
  } else if (value->contains("args")) {
    message.args = std::move((*value)["args"]);
  }
  return message;
}

std::string reply_text(bool ok, const json::Value& payload) {
  json::Value reply = json::Value::object();
  reply["ok"] = ok;
  // The key has to agree with the flag: the script resolves with `value` only when ok is true, and
  // otherwise rejects with `error`.
  reply[ok ? "value" : "error"] = payload;
  return to_compact_json(reply);
}

}  // namespace helmwise::desktop
