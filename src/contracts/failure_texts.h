#pragma once

// The failure texts the contracts write themselves, shared by their producer
// and the tests that pin their codes (the code is found from the wording).

namespace helmwise {

// The secret scan stopped an export: the file it found something in goes
// between the two.
inline constexpr char kSecretInBundle[] =
    "DIAGNOSTIC_SECRET_DETECTED: 诊断包检测到疑似密钥或用户路径，已阻止导出 (";
inline constexpr char kSecretInBundleTail[] = ")";

}  // namespace helmwise
