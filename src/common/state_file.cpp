/*
 * Turns a JSON value into the bytes of a state file and, on request, writes them to disk. The text
 * is made first, then read back, and only text that passes gets its final newline and reaches the
 * atomic write. A failure at any stage therefore leaves before the target path is touched by a
 * later one.
 */
#include "common/state_file.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "common/atomic_write.h"
#include "common/strict_json.h"

namespace helmwise {

template <class Json>
std::string state_file_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
Result<std::string> state_file_bytes(const Json& value, const StateFileTexts& texts,
                                     const StateFileCheck& check) {
  std::string text;
  try {
    text = state_file_json(value);
  } catch (const std::exception& e) {
    return failure(std::string(texts.make) + e.what());
  }
  if (check) {
    if (Status back = check(text); !back) return failure(std::string(texts.check) + back.error());
  } else if (auto back = json::parse(text); !back) {
    return failure(std::string(texts.check) + back.error());
  }
  // Added after the check, so a caller's check sees the text without the newline.
  text.push_back('\n');
  return text;
}

template <class Json>
Status write_state_file(const std::filesystem::path& path, const Json& value,
                        const StateFileTexts& texts, const StateFileCheck& check) {
  auto bytes = state_file_bytes(value, texts, check);
  if (!bytes) return std::move(bytes).take_failure();
  if (Status written = write_file_atomically(path, *bytes); !written) {
    return failure(std::string(texts.write) + written.error());
  }
  return {};
}

// The template bodies live here and not in the header, so another JSON type needs its own
// instantiations in this list to link.
template std::string state_file_json(const nlohmann::json&);
template std::string state_file_json(const nlohmann::ordered_json&);
template Result<std::string> state_file_bytes(const nlohmann::json&, const StateFileTexts&,
                                              const StateFileCheck&);
template Result<std::string> state_file_bytes(const nlohmann::ordered_json&, const StateFileTexts&,
                                              const StateFileCheck&);
template Status write_state_file(const std::filesystem::path&, const nlohmann::json&,
                                 const StateFileTexts&, const StateFileCheck&);
template Status write_state_file(const std::filesystem::path&, const nlohmann::ordered_json&,
                                 const StateFileTexts&, const StateFileCheck&);

}  // namespace helmwise
