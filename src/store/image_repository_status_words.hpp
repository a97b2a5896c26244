// The words of image_repositories.status. Constants only.
#pragma once

#include <string_view>

namespace tarsen::store {

inline constexpr std::string_view kRepoStatusDraft = "draft";  // saved blank
inline constexpr std::string_view kRepoStatusInstalling = "installing";
inline constexpr std::string_view kRepoStatusInstalled = "installed";
inline constexpr std::string_view kRepoStatusInstallFailed = "install_failed";

}  // namespace tarsen::store
