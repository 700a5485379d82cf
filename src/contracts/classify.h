#pragma once

#include <string>
#include <string_view>

namespace helmwise {

// The error code for a failure text that the operation or stage `stage`
// reported. Fixed, ordered rules on the stage label and on substrings of
// the lower-cased text; the first rule that matches decides. Never fails.
// The result names a static text.
std::string_view classify_error(std::string_view stage, std::string_view text);

// Unicode lower-casing (the default, locale-free mapping, with the final
// form of sigma) for Latin, Greek and Cyrillic in all their blocks and for
// fullwidth Latin; other characters are kept. Invalid UTF-8 becomes U+FFFD.
std::string lower_case_text(std::string_view text);

}  // namespace helmwise
