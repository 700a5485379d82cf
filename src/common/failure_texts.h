#pragma once

// The failure texts of the shared file, clock and process helpers, shared by
// their producers and the tests that pin their codes (the code is found from
// the wording). A text ending in ": " or "：" is followed by the detail; a
// text ending in a space is followed by the file or program it names, then
// by its tail.

namespace helmwise {

// Neither USERPROFILE nor HOME names a folder.
inline constexpr char kNoHome[] = "无法确定当前用户目录";

// Replacing a file in one step: following the target's links.
inline constexpr char kWriteTargetReadFailed[] = "读取写入目标 ";
inline constexpr char kWriteTargetLinkDangles[] = "写入目标是失效的符号链接: ";
inline constexpr char kWriteTargetLinkNotFile[] = "写入目标的符号链接不指向普通文件: ";
inline constexpr char kWriteTargetLinksTooDeep[] = "写入目标的符号链接层级过多: ";
inline constexpr char kLinkReadFailed[] = "读取符号链接 ";
// Then the steps of the write; the path-naming ones end with kStepFailedTail.
inline constexpr char kWriteFolderUnknown[] = "无法确定写入目录: ";
inline constexpr char kWriteNameInvalid[] = "写入文件名无效: ";
inline constexpr char kWriteFolderFailed[] = "创建写入目录 ";
inline constexpr char kTempCreateFailed[] = "创建临时文件 ";
inline constexpr char kTempWriteFailed[] = "写入临时文件 ";
inline constexpr char kTempSyncFailed[] = "同步临时文件 ";
inline constexpr char kReplaceFailed[] = "原子替换文件失败: ";
// A held replacement committed twice.
inline constexpr char kTempGone[] = "临时文件已不可用";
// After the file or program that "读取写入目标 ", "启动 " and the like name.
inline constexpr char kStepFailedTail[] = " 失败: ";

// Reading a small state file; its caller puts its own text in front. The
// size limit goes between the two.
inline constexpr char kNotRegularFile[] = "不是普通文件";
inline constexpr char kTooLargeHead[] = "超过大小上限（";
inline constexpr char kTooLargeTail[] = " 字节）";

// The clock's time could not be written as a date.
inline constexpr char kNowOutOfRange[] =
    "生成验证时间失败: the instant lies outside the years 0 to 9999";

// Running a helper program: "启动 " and "等待 " name it and end with
// kStepFailedTail; the others follow its name, the timeout's seconds going
// between kProgramTimedOut and its tail.
inline constexpr char kProgramStartFailed[] = "启动 ";
inline constexpr char kProgramWaitFailed[] = "等待 ";
inline constexpr char kProgramTimedOut[] = " 超时（";
inline constexpr char kProgramTimedOutTail[] = " 秒）";
inline constexpr char kProgramFailed[] = " 执行失败：";

}  // namespace helmwise
