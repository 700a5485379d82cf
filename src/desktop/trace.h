#pragma once

#include <string_view>

namespace helmwise::desktop {

// Start-up and bridge decisions as "helmwise-trace: ..." lines on standard
// error, for the window tests and the start-up benchmark only. Off unless
// HELMWISE_DESKTOP_TRACE is set to "1"; never carries arguments, answers or
// event payloads.
bool trace_enabled();
void trace(std::string_view line);

}  // namespace helmwise::desktop
