#pragma once

#include <string>
#include <string_view>

#include "ipc/event_sink.h"

namespace helmwise {

// Puts one progress line (with its final "\n") into the recent-log buffer,
// then sends it as "installer-log". The line passes `mask_outside_text`
// (its final "\n" kept) before it reaches the page as well as the buffer.
// The setup run, the installer and the repairs all log through it.
void emit_install_log(ipc::EventSink& app, std::string_view line);
void emit_install_log_owned(ipc::EventSink& app, const std::string& line);

}  // namespace helmwise
