#pragma once

// The platform's failure texts, shared by their producers and the tests that
// pin their codes (the code is found from the wording).

namespace helmwise {

// The platform's verification refused the key.
inline constexpr char kPlatformTokenInvalid[] = "平台 token 无效或已吊销，请重新获取 Access Key";

}  // namespace helmwise
