#pragma once

// Progress lines kept in memory (there is no log file) so that a diagnostics
// bundle can include the most recent of them.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace helmwise {

inline constexpr std::size_t kRecentLogLineLimit = 8192;
// Counts each line's length plus one for the line break that joins it to the
// next in the exported file.
inline constexpr std::size_t kRecentLogTotalLimit = 262144;
inline constexpr std::string_view kRecentLogTruncatedMarker = "...[truncated]";

class RecentLogBuffer {
 public:
  // Redacts and cuts the line before taking the lock; drops the oldest lines
  // until the new one fits. Never fails.
  void append(std::string_view text);

  // The kept lines, oldest first, each redacted once more. Does not change
  // the buffer.
  std::vector<std::string> snapshot() const;

  std::size_t total_bytes() const;

  void clear_for_tests();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::size_t total_bytes_ = 0;
};

// The process-wide buffer.
void append_recent_log(std::string_view line);
std::vector<std::string> recent_log_snapshot();
void reset_recent_log_for_tests();

}  // namespace helmwise
