/*
 * Reads a state file under a size cap and turns the kind of read fault into the failure text
 * callers show. Only a system fault keeps the text that came with it; the other two get fixed
 * wording.
 */
#include "common/state_read.h"

#include <utility>

#include "common/failure_texts.h"
#include "os/fs.h"

namespace helmwise {

std::string too_large_text(std::size_t cap) {
  return kTooLargeHead + std::to_string(cap) + kTooLargeTail;
}

Result<std::string> read_state_file(const std::filesystem::path& path, std::size_t cap) {
  auto bytes = os::read_regular_file(path, cap);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().fault) {
    case os::ReadFault::not_regular_file:
      return failure(kNotRegularFile);
    case os::ReadFault::too_large:
      return failure(too_large_text(cap));
    case os::ReadFault::system:
      break;
  }
  return failure(std::move(bytes).error().text);
}

}  // namespace helmwise
