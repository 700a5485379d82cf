#!/usr/bin/env bash
# The layering check against small planted trees: the project's own table and
# CMake link lines, with sources that include what a part may or may not see.
# Usage: check_layering_test.sh <source root>
set -uo pipefail

source_root=$(cd "$1" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/script_test.sh"

# A tree with the real check, table and CMake files, and no sources but
# src/main.cpp.
fresh_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/scripts"
  cp "$source_root/scripts/check-layering" "$source_root/scripts/layering.txt" "$work/tree/scripts/"
  cp "$source_root/CMakeLists.txt" "$work/tree/"
  (cd "$source_root" && find src -name CMakeLists.txt -print0 | xargs -0 cp --parents -t "$work/tree")
  printf '#include "shell/app_entry.h"\n' >"$work/tree/src/main.cpp"
}

# plant <file> <lines...>: writes the file of the tree with these lines.
plant() {
  local file="$work/tree/$1"
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
}

# expect <pass|fail> <label> [text the failure names]
expect() {
  local want=$1 label=$2 text=${3:-}
  local out rc=0
  out=$("$work/tree/scripts/check-layering" "$work/tree" 2>&1) || rc=$?
  if [ "$want" = pass ] && [ "$rc" -ne 0 ]; then
    echo "FAIL $label: the check failed on a clean tree:"$'\n'"$out"
    failures=$((failures + 1))
  elif [ "$want" = fail ] && [ "$rc" -eq 0 ]; then
    echo "FAIL $label: the check passed"
    failures=$((failures + 1))
  elif [ -n "$text" ] && [[ "$out" != *"$text"* ]]; then
    echo "FAIL $label: the output does not name \"$text\":"$'\n'"$out"
    failures=$((failures + 1))
  else
    echo "ok   $label"
  fi
}

# What each part may see, with a PUBLIC link's own links and the generated
# header among them.
fresh_tree
plant src/common/ok.cpp '#include "common/ok.h"' '#include "os/fs.h"' \
  '#include "helmwise/build_config.h"' '#include <nlohmann/json.hpp>' '#include <openssl/evp.h>'
plant src/setup/ok.cpp '#include <toml++/toml.hpp>' '#include "ipc/event_sink.h"'
plant src/platform/ok.cpp '#include "common/app_paths.h"' '#include <qrcodegen.hpp>'
plant src/desktop/ok.cpp '#include "shell/dispatch.h"' '#include "os/fs.h"' '#include <gtk/gtk.h>' \
  '#include <webkit2/webkit2.h>' '#include <string>'
plant src/os/posix/ok.cpp '#include <unistd.h>' '#include "os/posix/native.h"' \
  'std::filesystem::remove_all(dir, ec);'
plant src/setup/paths.cpp 'fs::path p = fs::path(dir) / "x";' 'fs::create_directories(p, ec);' \
  'if (fs::is_directory(p)) editor.remove(key);'
expect pass "allowed includes"

# Includes a part does not link, each alone in a clean tree.
while IFS='|' read -r label file line message; do
  fresh_tree
  plant "$file" '#include <string>' "$line"
  expect fail "$label" "$message"
done <<'CASES'
upward include|src/common/x.cpp|#include "shell/dispatch.h"|src/common/x.cpp:2: #include "shell/dispatch.h": common does not link shell
sideways include|src/transactions/x.h|  #  include "diagnostics/bundle.h"|transactions does not link diagnostics
in angle brackets|src/os/x.cpp|#include <common/atomic_write.h>|os does not link common
the window host from the entry|src/main.cpp|#include "desktop/start_up.h"|src/main.cpp does not link desktop
a private link stays private|src/shell/x.cpp|#include <toml++/toml.hpp>|shell does not link tomlplusplus::tomlplusplus
an outside library not linked|src/contracts/x.cpp|#include <zip.h>|contracts does not link PkgConfig::LIBZIP
the generated header below common|src/os/x.cpp|#include "helmwise/build_config.h"|os does not link common
a system header outside os|src/common/x.cpp|#include <sys/stat.h>|src/common/x.cpp:2:#include <sys/stat.h>: only src/os/ may include this
the platform folder outside os|src/setup/x.cpp|#include "os/posix/native.h"|only src/os/ may include this
a listing outside os|src/appearance/x.cpp|for (auto& e : fs::directory_iterator(dir)) {}|src/appearance/x.cpp:2:for (auto& e : fs::directory_iterator(dir)) {}: only src/os/ lists, removes, copies or writes files
a removal outside os|src/setup/x.cpp|std::filesystem::remove_all(dir, ec);|only src/os/ lists, removes, copies or writes files
a file stream outside os|src/desktop/x.cpp|std::ofstream out(file);|only src/os/ lists, removes, copies or writes files
CASES

# The table and the CMake link lines must agree, and every folder needs a row.
fresh_tree
printf 'target_link_libraries(ipc PRIVATE setup)\n' >>"$work/tree/src/ipc/CMakeLists.txt"
expect fail "a link the table does not have" 'src/ipc/CMakeLists.txt: ipc links "contracts|setup"'

fresh_tree
sed -i 's/^updater:.*/updater: contracts ipc appearance/' "$work/tree/scripts/layering.txt"
expect fail "a row the link lines do not have" 'updater links "contracts ipc|"'

fresh_tree
plant src/newpart/CMakeLists.txt 'add_library(newpart STATIC x.cpp)'
expect fail "a folder with no row" "src/newpart/ has no row in scripts/layering.txt"

finish "check_layering: all cases pass"
