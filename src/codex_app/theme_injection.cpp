/*
 * Puts a theme into the pages of a running ChatGPT app through its local DevTools port. First
 * PowerShell confirms that the verified executable owns the port; then one page script is built
 * from templates, every page is probed, and only after that is the script sent to each page.
 * Probing is strict, as one failure ends the operation, while injecting is lenient, as one
 * confirmed page is enough. Each probe or injection opens its own DevTools session and ends it
 * before returning.
 */
#include "codex_app/theme_injection.h"

#include <initializer_list>
#include <optional>
#include <thread>
#include <utility>

#include "codex_app/failure_texts.h"
#include "common/powershell.h"
#include "common/utf8.h"

namespace helmwise {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kExpectedPathHole = "__EXPECTED_PATH__";
constexpr std::string_view kPortHole = "__PORT__";
constexpr std::string_view kImagePartHole = "__IMAGE_PART__";
constexpr std::string_view kStyleTextHole = "__STYLE_TEXT__";
constexpr std::string_view kThemeKeyHole = "__THEME_KEY__";
constexpr std::string_view kCustomImageHole = "__CUSTOM_IMAGE__";

// Ids 10 to 19 give one number to each of the ten probes on a session, so changing either bound
// also changes how many probes are made.
constexpr unsigned kFirstProbeId = 10;
constexpr unsigned kLastProbeId = 19;
constexpr unsigned kAddScriptId = 1;
constexpr unsigned kEvaluateId = 2;

// Both members are views, so the strings behind them must live until fill_holes returns. A name
// must not be empty: it would match everywhere without moving the scan forward.
struct Hole {
  std::string_view name;
  std::string_view value;
};

// One pass over the template, so that a value is never searched for a hole:
// a style text that happens to contain "__THEME_KEY__" stays as it is.
std::string fill_holes(std::string_view text, std::initializer_list<Hole> holes) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    bool filled = false;
    for (const Hole& hole : holes) {
      // In "a__PORT__b" with 9222 the "a" is copied, the name matches at 1, the scan jumps 8
      // characters to the "b", and the result is "a9222b". Near the end substr comes out shorter
      // than the name and simply does not match.
      if (text.substr(at, hole.name.size()) == hole.name) {
        out += hole.value;
        at += hole.name.size();
        filled = true;
        break;
      }
    }
    if (!filled) out += text[at++];
  }
  return out;
}

// A JSON string literal, which is also a JavaScript one. Our own texts are
// UTF-8; a stray invalid byte becomes U+FFFD rather than an exception.
std::string json_literal(std::string_view text) {
  // The literal brings its own quotes, which is why the JavaScript templates leave their holes
  // bare.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The outer `result` belongs to the protocol reply, the inner one to the evaluated expression. A
// script that threw or gave undefined has no `value`, hence the null. The pointer leads into
// `reply`, which must outlive it.
const Json* reply_value(const Json& reply) {
  static const Json::json_pointer pointer("/result/result/value");
  if (!reply.contains(pointer)) return nullptr;
  return &reply.at(pointer);
}

Json evaluate_params(std::string_view expression) {
  // `returnByValue` makes the page send the result as JSON; without it the probe's object would
  // come back as a mere handle and reply_value would find nothing.
  return {{"expression", std::string(expression)}, {"awaitPromise", true}, {"returnByValue", true}};
}

// Probes one page until it is ready or ten probes have passed. A failure
// (or the setup screen) ends the whole operation.
Status probe_page(const CdpTarget& page, std::uint16_t port, const ThemeInjectionTiming& timing) {
  if (!is_loopback_devtools_url(page.web_socket_debugger_url, port))
    return failure(kDebugTargetNotLoopback);
  auto session = open_cdp_session(page.web_socket_debugger_url);
  if (!session) return std::move(session).take_failure();
  for (unsigned id = kFirstProbeId; id <= kLastProbeId; ++id) {
    auto reply = cdp_session_call(*session, id, "Runtime.evaluate",
                                  evaluate_params(READINESS_PROBE_EXPRESSION));
    if (!reply) {
      abort_cdp_session(*session);
      return std::move(reply).take_failure();
    }
    // A reply without a value counts as not ready yet and uses up one probe; it is not an error.
    if (const Json* value = reply_value(*reply)) {
      // The setup screen is tested first because its page may also be fully loaded with enough
      // text to look ready.
      if (probe_value_is_pending(*value)) {
        close_cdp_session(*session);
        return failure(kWindowsSetupPending);
      }
      if (probe_value_is_ready(*value)) {
        close_cdp_session(*session);
        return {};
      }
    }
    // The pause follows the tenth probe too, so a page that never gets ready costs ten pauses.
    std::this_thread::sleep_for(timing.probe_pause);
  }
  // A page that never looked ready is injected all the same.
  close_cdp_session(*session);
  return {};
}

Status inject_page(const CdpTarget& page, std::uint16_t port, const std::string& script) {
  if (!is_loopback_devtools_url(page.web_socket_debugger_url, port))
    return failure(kDebugTargetNotLoopback);
  auto session = open_cdp_session(page.web_socket_debugger_url);
  if (!session) return std::move(session).take_failure();
  // Registering the script affects only documents loaded later, so the second call runs the same
  // text in the one now open. If either call fails, the page counts as failed.
  auto added = cdp_session_call(*session, kAddScriptId, "Page.addScriptToEvaluateOnNewDocument",
                                {{"source", script}});
  if (!added) {
    abort_cdp_session(*session);
    return std::move(added).take_failure();
  }
  auto evaluated =
      cdp_session_call(*session, kEvaluateId, "Runtime.evaluate", evaluate_params(script));
  if (!evaluated) {
    abort_cdp_session(*session);
    return std::move(evaluated).take_failure();
  }
  close_cdp_session(*session);
  const Json* value = reply_value(*evaluated);
  // The script answers true only when its style element is attached and the theme key is set. A
  // missing value, as after an exception in the page, is refused the same way.
  if (value == nullptr || *value != Json(true)) return failure(kThemeNotConfirmed);
  return {};
}

}  // namespace

const char* const PORT_OWNER_CHECK_SCRIPT = R"ps(
$expected = '__EXPECTED_PATH__'
$owners = @(Get-NetTCPConnection -LocalAddress 127.0.0.1 -LocalPort __PORT__ -State Listen -ErrorAction Stop | Select-Object -ExpandProperty OwningProcess -Unique)
if ($owners.Count -ne 1) { throw 'Unexpected listener count' }
$p = Get-CimInstance Win32_Process -Filter "ProcessId = $($owners[0])" -ErrorAction Stop
if (-not $p.ExecutablePath -or ([IO.Path]::GetFullPath($p.ExecutablePath) -ine [IO.Path]::GetFullPath($expected))) {
  throw 'Listener owner is not the verified ChatGPT executable'
}
Write-Output 'OK'
)ps";

// The property names are read by probe_value_is_pending and probe_value_is_ready and must change
// with them. A document without a body yet gives an empty text, so length 0 and not ready.
const char* const READINESS_PROBE_EXPRESSION = R"js((() => {
  const text = document.body?.innerText || '';
  return {
    pending: /Finish Windows setup/i.test(text),
    readyState: document.readyState,
    textLength: text.length
  };
})())js";

// The element is looked up by id, so a second run replaces the style text instead of adding
// another element. The image part is pasted into the same function body, so it must not declare
// `id` or `style` again, or the whole script fails to parse.
const char* const THEME_STYLE_SCRIPT = R"js((() => {
  const id = 'helmwise-theme-style';
__IMAGE_PART__  let style = document.getElementById(id);
  if (!style) {
    style = document.createElement('style');
    style.id = id;
    document.documentElement.appendChild(style);
  }
  style.textContent = __STYLE_TEXT__;
  document.documentElement.dataset.helmwiseTheme = __THEME_KEY__;
  return style.isConnected && document.documentElement.dataset.helmwiseTheme === __THEME_KEY__;
})())js";

// For "data:image/png;base64,AAAA" the comma is at 21, slice(5, 21) gives "image/png;base64", the
// type is "image/png", and atob turns "AAAA" into three bytes. The data must be base64. The
// earlier blob URL is revoked first, since otherwise each theme change would keep its old image in
// memory.
const char* const THEME_IMAGE_SCRIPT = R"js(  const imageDataUrl = __CUSTOM_IMAGE__;
  const comma = imageDataUrl.indexOf(',');
  const metadata = imageDataUrl.slice(5, comma);
  const mimeType = metadata.split(';')[0] || 'application/octet-stream';
  const binary = atob(imageDataUrl.slice(comma + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) {
    bytes[i] = binary.charCodeAt(i);
  }
  const previousUrl = window.__helmwiseThemeBlobUrl;
  if (previousUrl?.startsWith('blob:')) {
    URL.revokeObjectURL(previousUrl);
  }
  const blobUrl = URL.createObjectURL(new Blob([bytes], { type: mimeType }));
  window.__helmwiseThemeBlobUrl = blobUrl;
  document.documentElement.style.setProperty('--helmwise-art', `url("${blobUrl}")`);
)js";

// Used for a theme without an image: it undoes what THEME_IMAGE_SCRIPT left in the page, or the
// previous art would still show under the new style.
const char* const THEME_CLEANUP_SCRIPT = R"js(  const previousUrl = window.__helmwiseThemeBlobUrl;
  if (previousUrl?.startsWith('blob:')) {
    URL.revokeObjectURL(previousUrl);
  }
  delete window.__helmwiseThemeBlobUrl;
  document.documentElement.style.removeProperty('--helmwise-art');
)js";

std::string build_port_owner_check_script(std::string_view executable_path, std::uint16_t port) {
  const std::string quoted = quote_powershell(executable_path);
  const std::string port_text = std::to_string(port);
  return fill_holes(PORT_OWNER_CHECK_SCRIPT, {{kExpectedPathHole, quoted}, {kPortHole, port_text}});
}

std::string build_theme_page_script(const ThemeInjection& injection) {
  std::string image_part;
  // The image part is filled before it goes into the style template, because fill_holes never
  // looks inside a value and would leave __CUSTOM_IMAGE__ standing.
  if (injection.imageDataUrl) {
    const std::string image = json_literal(*injection.imageDataUrl);
    image_part = fill_holes(THEME_IMAGE_SCRIPT, {{kCustomImageHole, image}});
  } else {
    image_part = THEME_CLEANUP_SCRIPT;
  }
  const std::string style = json_literal(injection.css);
  const std::string key = json_literal(injection.key);
  return fill_holes(THEME_STYLE_SCRIPT,
                    {{kImagePartHole, image_part}, {kStyleTextHole, style}, {kThemeKeyHole, key}});
}

bool probe_value_is_pending(const Json& value) {
  if (!value.is_object()) return false;
  const auto pending = value.find("pending");
  // Only a real boolean counts; 1 or "true" does not equal Json(true).
  return pending != value.end() && *pending == Json(true);
}

bool probe_value_is_ready(const Json& value) {
  if (!value.is_object()) return false;
  const auto state = value.find("readyState");
  const auto length = value.find("textLength");
  if (state == value.end() || length == value.end()) return false;
  // A length of 21 passes and 20 does not. The number must be stored as unsigned, as the JSON
  // parser does for whole numbers from zero up; 21.0, or a value built from a plain int, is
  // refused.
  return *state == Json("complete") && length->is_number_unsigned() &&
         length->get<std::uint64_t>() >= 21;
}

Status inject_theme(std::uint16_t port, const OfficialAppEvidence& evidence,
                    const ThemeInjection& injection, const std::vector<CdpTarget>& pages,
                    const ThemeInjectionTiming& timing) {
  if (!evidence.executablePath) return failure(kNoExecutablePath);
  auto owner = run_powershell(kPowershellProgram,
                              {"-NoProfile", "-NonInteractive", "-Command",
                               build_port_owner_check_script(*evidence.executablePath, port)},
                              kPortOwnerCheckTimeoutSeconds);
  if (!owner) return std::move(owner).take_failure();
  // Trimmed because Write-Output ends its text with a line break.
  if (trim_ascii(*owner) != "OK") return failure(kDebugPortOwnerUnverified);

  const std::string script = build_theme_page_script(injection);

  // All pages are probed before any is changed, so a setup screen on the last page stops the work
  // with no page themed.
  for (const CdpTarget& page : pages) {
    auto probed = probe_page(page, port, timing);
    if (!probed) return probed;
  }

  bool confirmed = false;
  std::optional<Failure> last_failure;
  // A failed page does not stop the rest. If the first of three fails and the second confirms, the
  // result is success; if all fail, the last failure is returned; an empty list ends in
  // kNoPageToTheme.
  for (const CdpTarget& page : pages) {
    auto injected = inject_page(page, port, script);
    if (injected) {
      confirmed = true;
    } else {
      last_failure = std::move(injected).take_failure();
    }
  }
  if (confirmed) return {};
  if (last_failure) return std::move(*last_failure);
  return failure(kNoPageToTheme);
}

}  // namespace helmwise
