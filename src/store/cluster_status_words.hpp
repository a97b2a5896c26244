// The words of clusters.status, written by the cluster handlers, the task
// completions and the start-up step that fails interrupted work. Gates compare
// them trimmed and lower-cased. Constants only.
#pragma once

#include <string_view>

namespace tarsen::store {

inline constexpr std::string_view kClusterRegistered = "registered";  // saved blank
inline constexpr std::string_view kClusterPreparing = "preparing";
inline constexpr std::string_view kClusterPrepared = "prepared";
inline constexpr std::string_view kClusterPrepareFailed = "prepare_failed";
inline constexpr std::string_view kClusterIniting = "initing";
inline constexpr std::string_view kClusterInited = "inited";
inline constexpr std::string_view kClusterInitFailed = "init_failed";
inline constexpr std::string_view kClusterReady = "ready";
inline constexpr std::string_view kClusterActive = "active";
inline constexpr std::string_view kClusterInstalling = "installing";
inline constexpr std::string_view kClusterInstallFailed = "install_failed";
inline constexpr std::string_view kClusterDestroyFailed = "destroy_failed";
inline constexpr std::string_view kClusterDestroyed = "destroyed";

}  // namespace tarsen::store
