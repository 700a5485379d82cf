// The command the test pages report through: each call writes one
// "fixture-report: <content>" line to standard error for the test to read.
// Under a name of the page's own (it replaces the real row in the test
// table), so the real bridge carries it like any other command.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/start_up.h"

namespace helmwise::test {

// "wait <name>": the page waits until the test has done its part (taken a
// picture, resized the window) and created <name> in the folder that
// HELMWISE_GUI_SHOTS names; a minute at most. The page reports one thing at
// a time, so nothing else waits behind it.
inline std::optional<json::Value> wait_for_mark(const std::string& text) {
  const char* shots = std::getenv("HELMWISE_GUI_SHOTS");
  if (text == "shots?") return json::Value(shots ? "1" : "");
  if (text.rfind("wait ", 0) != 0 || !shots) return std::nullopt;
  const auto mark = std::filesystem::path(shots) / text.substr(5);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return json::Value(std::filesystem::exists(mark) ? "done" : "timeout");
}

inline CommandRow report_row() {
  return {
      .name = "platform_payment_qr",
      .stage = "platform",
      .task_failure_text = "report failed: ",
      .bind = bind_text_arg("content",
                            [](std::string text, CommandContext&) -> Result<json::Value> {
                              static std::mutex mutex;
                              std::lock_guard lock(mutex);
                              std::fprintf(stderr, "fixture-report: %s\n", text.c_str());
                              std::fflush(stderr);
                              if (auto waited = wait_for_mark(text)) return *waited;
                              // The page asks whether the test wants the
                              // setup road (and with what), the tour, the
                              // dialog's keyboard focus or where the
                              // page's markup is to try connecting.
                              if (text == "road?") {
                                const char* road = std::getenv("HELMWISE_GUI_ROAD");
                                return json::Value(road ? road : "");
                              }
                              if (text == "tour?") {
                                const char* tour = std::getenv("HELMWISE_GUI_TOUR");
                                return json::Value(tour ? tour : "");
                              }
                              if (text == "connect?") {
                                const char* target = std::getenv("HELMWISE_GUI_CONNECT");
                                return json::Value(target ? target : "");
                              }
                              if (text == "dialog?") {
                                const char* dialog = std::getenv("HELMWISE_GUI_DIALOG");
                                return json::Value(dialog ? dialog : "");
                              }
                              return json::Value(text);
                            }),
  };
}

}  // namespace helmwise::test
