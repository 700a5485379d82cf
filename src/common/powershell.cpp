/*
 * Runs a helper program under a time limit and turns the outcome into its text or a failure
 * message. Outcomes are tested in order: start, wait, time-out, then exit status. Quoting is a
 * separate step: run_powershell passes its arguments on as given, so a caller that puts text into
 * a single-quoted script string quotes it first.
 */
#include "common/powershell.h"

#include <chrono>

#include "common/failure_texts.h"
#include "common/utf8.h"
#include "os/process.h"

namespace helmwise {
namespace {

// A stream cut at the byte limit may end inside a character; drop that
// partial character so the text before it still counts as text.
std::string as_text(std::string bytes, bool truncated) {
  // Only a truncated stream is trimmed; a complete one that ends inside a character fails the
  // check below.
  if (truncated) bytes.resize(os::utf8_boundary_prefix(bytes));
  if (!is_valid_utf8(bytes)) return {};
  return bytes;
}

}  // namespace

Result<std::string> run_powershell(const std::string& program, const std::vector<std::string>& args,
                                   unsigned timeout_seconds) {
  auto run = os::run_captured(os::SpawnRequest{program, args},
                              std::chrono::seconds(timeout_seconds), kPowershellOutputLimit);
  if (run.spawn_error)
    return failure(kProgramStartFailed + program + kStepFailedTail + *run.spawn_error);
  if (run.wait_error)
    return failure(kProgramWaitFailed + program + kStepFailedTail + *run.wait_error);
  if (run.timed_out) {
    return failure(program + kProgramTimedOut + std::to_string(timeout_seconds) +
                   kProgramTimedOutTail);
  }
  std::string text = as_text(std::move(run.out), run.out_truncated);
  text += as_text(std::move(run.err), run.err_truncated);
  // A run without a status counts as failed; the message then carries both streams' text.
  if (run.status && run.status->success()) return text;
  return failure(program + kProgramFailed + std::string(trim_unicode(text)));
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
      // Skips two bytes; the loop's own step passes the third.
      i += 2;
      continue;
    }
    quoted += text[i];
  }
  return quoted;
}

}  // namespace helmwise
