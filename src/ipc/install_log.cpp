#include "ipc/install_log.h"

#include "contracts/recent_log.h"
#include "contracts/redaction.h"

namespace helmwise {

void emit_install_log(ipc::EventSink& app, std::string_view line) {
  // Lines carry model ids, gateway and installer texts: no key may come along,
  // and no text may start a line of its own.
  const bool ends_line = !line.empty() && line.back() == '\n';
  std::string masked = mask_outside_text(ends_line ? line.substr(0, line.size() - 1) : line);
  if (ends_line) masked += '\n';
  append_recent_log(masked);
  app.emit("installer-log", json::Value(std::move(masked)));
}

void emit_install_log_owned(ipc::EventSink& app, const std::string& line) {
  emit_install_log(app, std::string_view(line));
}

}  // namespace helmwise
