#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "os/result.h"

namespace helmwise {

// The text of a state file: two-space indentation, members in the value's
// own order, no final newline. Bytes that are not UTF-8 (a path, a system
// message, a gateway's model id) are written as U+FFFD: a save never fails
// for them. Defined for nlohmann::json and nlohmann::ordered_json.
template <class Json>
std::string state_file_json(const Json& value);

// Reads the text back the way its record is read; fails with the reason.
using StateFileCheck = std::function<Status(std::string_view text)>;

// Prefixes of the failure texts, each followed by the cause ("" = the cause
// alone).
struct StateFileTexts {
  std::string_view make;   // the text could not be made
  std::string_view check;  // the text does not read back
  std::string_view write;  // the atomic write failed
};

// The bytes of a state file: its text, read back by `check` (by the strict
// JSON reader when `check` is empty), then one final "\n".
template <class Json>
Result<std::string> state_file_bytes(const Json& value, const StateFileTexts& texts,
                                     const StateFileCheck& check = {});

// state_file_bytes, then written atomically over `path`: a reader or a crash
// sees the old file or the new one.
template <class Json>
Status write_state_file(const std::filesystem::path& path, const Json& value,
                        const StateFileTexts& texts, const StateFileCheck& check = {});

}  // namespace helmwise
