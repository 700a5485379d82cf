// The command the test pages report through: each call writes one
// "fixture-report: <content>" line to standard error for the test to read.
// Under a name of the page's own (it replaces the real row in the test
// table), so the real bridge carries it like any other command.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "desktop/start_up.h"

namespace helmwise::test {

inline CommandRow report_row() {
  return {
      .name = "platform_payment_qr",
      .stage = "platform",
      .task_failure_text = "report failed: ",
      .bind = bind_text_arg("content",
                            [](std::string text) -> CommandWork {
                              return [text](CommandContext&) -> Result<json::Value> {
                                static std::mutex mutex;
                                std::lock_guard lock(mutex);
                                std::fprintf(stderr, "fixture-report: %s\n", text.c_str());
                                std::fflush(stderr);
                                // The page asks whether the test wants the
                                // setup road (and with what), the tour or
                                // the dialog's keyboard focus.
                                if (text == "road?") {
                                  const char* road = std::getenv("HELMWISE_GUI_ROAD");
                                  return json::Value(road ? road : "");
                                }
                                if (text == "tour?") {
                                  const char* tour = std::getenv("HELMWISE_GUI_TOUR");
                                  return json::Value(tour ? tour : "");
                                }
                                if (text == "dialog?") {
                                  const char* dialog = std::getenv("HELMWISE_GUI_DIALOG");
                                  return json::Value(dialog ? dialog : "");
                                }
                                return json::Value(text);
                              };
                            }),
  };
}

}  // namespace helmwise::test
