#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace helmwise::test {

// The key as it was typed and in the encodings a careless log or file would
// hold it in: Base64 and lower- and upper-case hex.
std::vector<std::string> forms_of(const std::string& key);

// The forms of the key that `text` holds, for the failure message; empty
// when none.
std::string leaked_forms(const std::string& key, std::string_view text);

// Any 10 characters of the key in a row (what a cut through it would
// leave), or else any of its forms; empty when none.
std::string leaked_piece(const std::string& key, std::string_view text);

// Keys of 24, 172 and 260 characters: with a prefix a pattern knows, with
// none, and shaped like a JWT. Deterministic, so a failure can be replayed.
struct KeyCase {
  std::string name;
  std::string key;
};
std::vector<KeyCase> long_key_table();

// A gateway's words with the key across the 200th character, where a
// detail is cut, and once more after "Bearer ".
std::string straddling_echo(const std::string& key);

}  // namespace helmwise::test
