#pragma once

// The failure texts of the operation gate, shared by its producer and the
// tests that pin their codes (the code is found from the wording). A text
// ending in ": " is followed by the detail.

namespace helmwise {

// Another operation holds the gate; followed by that operation's name.
inline constexpr char kOperationBusy[] = "OPERATION_BUSY: ";

}  // namespace helmwise
