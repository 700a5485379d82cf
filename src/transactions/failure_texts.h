#pragma once

// The failure texts of the configuration transactions, the restore and the
// disconnect, shared by their producers and the tests that pin their codes
// (the code is found from the wording). A text ending in ": " is followed by
// the detail; one ending in a space by the file, id or version it names, and
// where a tail is named, by that tail.

namespace helmwise {

// The managed file set and opening a transaction.
inline constexpr char kNoManagedFiles[] = "配置事务没有受管文件";
inline constexpr char kManagedFileIdInvalid[] = "受管文件 ID 无效: ";
inline constexpr char kManagedFileIdRepeated[] = "受管文件 ID 重复: ";
inline constexpr char kTransactionIdInvalid[] = "配置事务 ID 无效";
inline constexpr char kTransactionOrderFailed[] =
    "生成事务顺序失败: the system clock reads earlier than 1970-01-01T00:00:00Z";
inline constexpr char kTransactionFolderFailed[] = "创建事务目录失败: ";
inline constexpr char kTransactionUnfinished[] = "检测到未完成配置事务，请先恢复: ";
inline constexpr char kSnapshotFolderFailed[] = "创建事务快照目录失败: ";
inline constexpr char kManagedPathNotFile[] = "受管配置路径不是普通文件: ";

// Reading and parsing a file: the path or the managed file's id follows,
// then kStepFailedTail (a record) or one of the snapshot tails.
inline constexpr char kReadStep[] = "读取 ";
inline constexpr char kParseStep[] = "解析 ";
inline constexpr char kFileSnapshotReadTail[] = " 快照失败: ";
inline constexpr char kTransactionSnapshotReadTail[] = " 的事务快照失败: ";
// Writing a record: its text could not be made, or does not read back.
inline constexpr char kJsonMakeFailed[] = "生成 JSON 失败: ";
inline constexpr char kJsonCheckFailed[] = "校验 JSON 失败: ";

// A manifest that does not fit the managed files.
inline constexpr char kManifestVersionUnsupported[] = "不支持的事务清单版本: ";
inline constexpr char kManifestFileCountMismatch[] = "事务清单受管文件数量不一致";
inline constexpr char kManifestMissingFile[] = "事务清单缺少受管文件: ";
inline constexpr char kManifestTargetMismatch[] = "事务清单目标路径不一致: ";
inline constexpr char kManifestFolderInvalid[] = "事务清单目录无效: ";
// Putting a snapshot back; the entry's id goes between a head and its tail.
inline constexpr char kSnapshotNoBackupName[] = "事务快照缺少 ";
inline constexpr char kSnapshotNoBackupNameTail[] = " 的备份文件名";
inline constexpr char kSnapshotBackupPathInvalid[] = "事务快照备份路径无效: ";
inline constexpr char kSnapshotChecksumMismatch[] = " 的事务快照校验和不一致";
inline constexpr char kCannotCleanNonFile[] = "无法清理非文件路径: ";
// Removing a file or the marker: the path, then kStepFailedTail.
inline constexpr char kCleanupStep[] = "清理 ";
inline constexpr char kMarkerCleanupStep[] = "清理活动事务记录 ";
// A rollback that failed: its reason, kRollbackManifestTail, the manifest.
inline constexpr char kRollbackFailed[] = "自动恢复失败: ";
inline constexpr char kRollbackManifestTail[] = "; 事务清单: ";

// Finishing what an ended process left open.
inline constexpr char kTransactionInterrupted[] = "检测到上次未完成的配置事务";
inline constexpr char kActiveVersionUnsupported[] = "不支持的活动事务版本: ";
inline constexpr char kActiveManifestOutside[] = "活动事务清单不在受管目录: ";
inline constexpr char kActiveIdMismatch[] = "活动事务 ID 与清单不一致";
inline constexpr char kTransactionSnapshotsReadFailed[] = "读取事务快照失败: ";

// The snapshots of earlier versions: a missing copy's path follows
// kLegacySnapshotIncomplete; a failed copy names its target between
// kRestoreStep and kStepFailedTail.
inline constexpr char kLegacySnapshotsReadFailed[] = "读取配置快照目录失败: ";
inline constexpr char kBackupFolderUnknown[] = "无法确定备份目录: ";
inline constexpr char kBackupNameInvalid[] = "备份文件名无效: ";
inline constexpr char kLegacySnapshotIncomplete[] = "配置快照不完整，缺少 ";
inline constexpr char kRestoreStep[] = "恢复 ";

// The restore and the disconnect, each rolled back when it fails.
inline constexpr char kNoCompleteSnapshot[] = "没有可恢复的完整配置快照";
inline constexpr char kRestoreChangeFailed[] = "恢复配置失败，已撤销本次操作: ";
inline constexpr char kRestoreCommitFailed[] = "提交恢复事务失败，已撤销本次操作: ";
inline constexpr char kManagedConfigStillPresent[] = "移除后仍检测到Helmwise配置";
inline constexpr char kDisconnectChangeFailed[] = "断开模型服务失败，已撤销本次操作: ";
inline constexpr char kDisconnectCommitFailed[] = "提交断开事务失败，已撤销本次操作: ";

}  // namespace helmwise
