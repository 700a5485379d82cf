/*
 * Keeps a bounded tail of redacted log lines in one process-wide buffer behind the free functions.
 * An incoming line is redacted and shortened first, then queued once the oldest have made room.
 * One mutex guards the deque and its byte count, which must change together.
 */
#include "contracts/recent_log.h"

#include <algorithm>
#include <new>

#include "common/utf8.h"
#include "contracts/redaction.h"

namespace helmwise {
namespace {

// Never destroyed: installer reader threads may still log while the process
// exits.
RecentLogBuffer& process_buffer() {
  static RecentLogBuffer& buffer = *new RecentLogBuffer;
  return buffer;
}

}  // namespace

void RecentLogBuffer::append(std::string_view text) {
  try {
    // Redacted before the cut, since a secret cut short might no longer match its pattern.
    std::string line = redact_sensitive_text(text);
    if (line.size() > kRecentLogLineLimit) {
      // The marker comes on top of the limit: 8192 + 14, so at most 8206 bytes.
      line.resize(truncate_bytes_at_char(line, kRecentLogLineLimit).size());
      line.append(kRecentLogTruncatedMarker);
    }
    const std::size_t counted = line.size() + 1;
    std::lock_guard lock(mutex_);
    while (total_bytes_ + counted > kRecentLogTotalLimit && !lines_.empty()) {
      total_bytes_ -= std::min(total_bytes_, lines_.front().size() + 1);
      lines_.pop_front();
    }
    // Queued before it is counted: if this throws, the total still matches the lines.
    lines_.push_back(std::move(line));
    total_bytes_ += counted;
  } catch (const std::bad_alloc&) {
    // Losing one log line is better than failing the step that reported it.
  }
}

std::vector<std::string> RecentLogBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  // Appenders wait on the lock during this pass.
  for (const std::string& line : lines_) out.push_back(redact_sensitive_text(line));
  return out;
}

std::size_t RecentLogBuffer::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

void RecentLogBuffer::clear_for_tests() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  total_bytes_ = 0;
}

void append_recent_log(std::string_view line) { process_buffer().append(line); }

std::vector<std::string> recent_log_snapshot() { return process_buffer().snapshot(); }

void reset_recent_log_for_tests() { process_buffer().clear_for_tests(); }

}  // namespace helmwise
