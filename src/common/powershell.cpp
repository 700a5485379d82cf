#include "common/powershell.h"

#include <chrono>

#include "common/utf8.h"
#include "os/process.h"

namespace helmwise {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A stream cut at the byte limit may end inside a character; drop that
// partial character so the text before it still counts as text.
void drop_partial_tail(std::string& s) {
  std::size_t j = s.size();
  int back = 0;
  while (j > 0 && back < 3 && is_continuation(s[j - 1])) {
    --j;
    ++back;
  }
  if (j == 0) return;
  const auto lead = static_cast<unsigned char>(s[j - 1]);
  std::size_t len = 1;
  if ((lead & 0xE0) == 0xC0)
    len = 2;
  else if ((lead & 0xF0) == 0xE0)
    len = 3;
  else if ((lead & 0xF8) == 0xF0)
    len = 4;
  if ((j - 1) + len > s.size()) s.resize(j - 1);
}

std::string as_text(std::string bytes, bool truncated) {
  if (truncated) drop_partial_tail(bytes);
  if (!is_valid_utf8(bytes)) return {};
  return bytes;
}

}  // namespace

Result<std::string> run_powershell(const std::string& program, const std::vector<std::string>& args,
                                   unsigned timeout_seconds) {
  auto run = os::run_captured(os::SpawnRequest{program, args},
                              std::chrono::seconds(timeout_seconds), kPowershellOutputLimit);
  if (run.spawn_error) return failure("启动 " + program + " 失败: " + *run.spawn_error);
  if (run.wait_error) return failure("等待 " + program + " 失败: " + *run.wait_error);
  if (run.timed_out) {
    return failure(program + " 超时（" + std::to_string(timeout_seconds) + " 秒）");
  }
  std::string text = as_text(std::move(run.out), run.out_truncated);
  text += as_text(std::move(run.err), run.err_truncated);
  if (run.status && run.status->success()) return text;
  return failure(program + " 执行失败：" + std::string(trim_unicode(text)));
}

std::string quote_powershell(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (text.size() - i >= 3 && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view quote = text.substr(i, 3);
      quoted.append(quote).append(quote);
      i += 2;
      continue;
    }
    quoted += text[i];
  }
  return quoted;
}

}  // namespace helmwise
