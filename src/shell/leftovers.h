#pragma once

#include <filesystem>
#include <vector>

namespace helmwise {

// What runs that ended abruptly (a kill, a power cut) left behind the
// program's own writes, removed once at start before any command runs: temp
// files of the atomic writer in the state folder (the appearance state among
// them) and beside Codex's auth.json and config.toml, and the temp files of
// key creation. A few listings of small folders. Only names of the forms the
// program makes are touched; best effort. Skipped while another of the
// user's processes holds the user lock. Answers what it removed.
//
// Elsewhere: the updater's folder when its state is built, the Downloads
// folder by the next bundle export, snapshot folders by the recovery.
std::vector<std::filesystem::path> remove_leftovers_at_start();

}  // namespace helmwise
