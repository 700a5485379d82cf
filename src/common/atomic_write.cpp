#include "common/atomic_write.h"

#include "common/identifiers.h"
#include "common/utf8.h"
#include "os/file.h"
#include "os/fs.h"

namespace helmwise {

std::string path_to_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path dir = target.parent_path();
  if (dir.empty()) return failure("无法确定写入目录: " + path_to_text(target));

  Status made;
  if (int injected = os::fault_for("mkdir", dir)) {
    made = failure(os::error_text(injected));
  } else {
    made = os::create_private_folders(dir);
  }
  if (!made) return failure("创建写入目录 " + path_to_text(dir) + " 失败: " + made.error());

  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return failure("写入文件名无效: " + path_to_text(target));
  }

  unsigned mode = 0600;
  if (auto existing = os::probe_path(target);
      existing && existing->kind == os::PathKind::regular_file) {
    mode = existing->mode;
  }

  const std::filesystem::path temp = dir / ("." + name + "." + new_uuid_simple() + ".tmp");
  auto created = os::create_exclusive(temp, mode);
  if (!created) return failure("创建临时文件 " + path_to_text(temp) + " 失败: " + created.error());
  os::File file = std::move(*created);

  auto discard = [&](std::string text) {
    file.close();
    (void)os::remove_file(temp);
    return failure(std::move(text));
  };
  if (auto w = file.write_all(bytes); !w) {
    return discard("写入临时文件 " + path_to_text(temp) + " 失败: " + w.error());
  }
  Status synced = file.sync();
  if (int injected = os::fault_for("fsync", target)) synced = failure(os::error_text(injected));
  if (!synced) return discard("同步临时文件 " + path_to_text(temp) + " 失败: " + synced.error());
  if (auto r = os::replace_file(temp, target); !r) return discard("原子替换文件失败: " + r.error());
  file.close();
  return {};
}

}  // namespace helmwise
