#pragma once

// The failure texts of the looks, shared by their producers and the tests
// that pin their codes (the code is found from the wording). A text ending in
// ": " or "：" is followed by the detail.

namespace helmwise::appearance {

// Choosing a look and keeping the choice.
inline constexpr char kThemeUnsupported[] = "不支持的主题";
inline constexpr char kInstallCodexFirst[] = "请先安装官方 Codex";
// The themed start failed and Codex was started the normal way again.
inline constexpr char kThemedStartFailed[] = "主题启动失败，已恢复官方启动方式：";
inline constexpr char kAppearanceStateMakeFailed[] = "生成外观状态失败: ";
inline constexpr char kAppearanceStateSaveFailed[] = "保存外观状态失败: ";
inline constexpr char kAppearanceFolderFailed[] = "创建外观状态目录失败: ";

// Importing a picture of the user's: its data URL, then the picture.
inline constexpr char kImageDataMalformed[] = "主题图片数据格式不正确";
inline constexpr char kImageNotDataUrl[] = "主题图片必须使用 base64 data URL";
inline constexpr char kImageMimeMismatch[] = "主题图片 MIME 类型不一致";
inline constexpr char kImageBase64Invalid[] = "主题图片 base64 内容无效";
inline constexpr char kImageTooManyBytes[] = "主题图片不能超过 8 MB";
inline constexpr char kImageTypeUnsupported[] = "只支持 PNG、JPEG 或 WebP 背景图片";
inline constexpr char kImageUnreadable[] = "无法识别主题图片内容或尺寸";
inline constexpr char kImageTooLarge[] = "主题图片尺寸过大；最大边长 16384，总像素不超过 5000 万";
// Keeping it: the themes folder is shared with the gallery's packs.
inline constexpr char kThemeFolderFailed[] = "创建主题目录失败: ";
inline constexpr char kImageSaveFailed[] = "保存主题图片失败: ";
inline constexpr char kImageRecordMakeFailed[] = "生成主题图片信息失败: ";
inline constexpr char kImageRecordSaveFailed[] = "保存主题图片信息失败: ";
inline constexpr char kImageRecordCommitFailed[] = "提交主题图片信息失败: ";
// Reading it back.
inline constexpr char kCustomRecordBroken[] = "自定义背景信息已损坏";
inline constexpr char kNoCustomBackground[] = "尚未导入自定义背景";
inline constexpr char kCustomFileNameUnsafe[] = "自定义背景文件名不安全";
inline constexpr char kCustomFileTooLarge[] = "自定义背景文件超过 8 MB";
inline constexpr char kCustomFileMissing[] = "自定义背景文件缺失";
inline constexpr char kCustomSizeChanged[] = "自定义背景尺寸与导入记录不一致";

// The online gallery's list.
inline constexpr char kGalleryUnreachable[] = "连接在线主题库失败（如网络受限可先配置代理）: ";
inline constexpr char kGalleryReplyUnreadable[] = "解析在线主题库响应失败: ";
inline constexpr char kGalleryReplyMalformed[] = "在线主题库返回数据格式不正确";
inline constexpr char kGalleryEmpty[] = "在线主题库暂时没有可用主题";

// A gallery theme: its details, its pack and what the pack holds.
inline constexpr char kThemeDetailsFetchFailed[] = "获取主题信息失败: ";
inline constexpr char kThemeDetailsUnreadable[] = "解析主题信息失败: ";
inline constexpr char kPackDownloadFailed[] = "下载主题包失败（如网络受限可先配置代理）: ";
inline constexpr char kPackReadFailed[] = "读取主题包失败: ";
inline constexpr char kPackTooLarge[] = "主题包超过 48 MB 限制";
inline constexpr char kPackSizeMismatch[] = "主题包大小与清单不一致，已中止";
inline constexpr char kPackChecksumMismatch[] = "主题包校验和不一致，已中止";
inline constexpr char kPackNotZip[] = "主题包不是有效的 ZIP 文件";
inline constexpr char kPackTooManyFiles[] = "主题包文件数量过多";
inline constexpr char kPackEntryReadFailed[] = "读取主题包条目失败: ";
inline constexpr char kPackUnsafePath[] = "主题包包含不安全路径";
inline constexpr char kPackThemeJsonReadFailed[] = "读取 theme.json 失败: ";
inline constexpr char kPackBackgroundReadFailed[] = "读取主题背景失败: ";
inline constexpr char kPackBackgroundTooLarge[] = "主题背景图片超过 8 MB";
inline constexpr char kPackNoThemeJson[] = "主题包缺少 theme.json";
inline constexpr char kPackNoBackground[] = "主题包缺少 theme.json 声明的背景图片";
inline constexpr char kUnknownPreset[] = "未知的内置主题";
// Writing a theme's files, then committing its folder.
inline constexpr char kThemeBackgroundSaveFailed[] = "保存主题背景失败: ";
inline constexpr char kThemeMetaMakeFailed[] = "生成主题信息失败: ";
inline constexpr char kThemeMetaSaveFailed[] = "保存主题信息失败: ";
inline constexpr char kThemeFilesCommitFailed[] = "提交主题文件失败: ";
// An installed gallery theme read back.
inline constexpr char kThemeMetaMissing[] = "主题信息缺失，请重新下载该主题";
inline constexpr char kThemeMetaBroken[] = "主题信息已损坏，请重新下载";
inline constexpr char kThemeBackgroundNameUnsafe[] = "主题背景文件名不安全";
inline constexpr char kThemeBackgroundTooLarge[] = "主题背景文件超过 8 MB";
inline constexpr char kThemeBackgroundMissing[] = "主题背景文件缺失，请重新下载";

}  // namespace helmwise::appearance
