// Image repositories: the stored record of one image registry service of a
// project, its JSON form, and the plain readers of the legacy import (install
// tasks of older releases turned into repository records). The queries are
// methods of its room, ImageRepositories (Store::imageRepositories()),
// implemented in image_repositories.cpp.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "store/clusters.hpp"

namespace tarsen::store {

struct ImageRepository {
  int64_t id = 0;
  int64_t project_id = 0;
  int64_t cluster_id = 0;
  std::string name;    // stored trimmed
  std::string status;  // "draft" when saved blank
  std::string maintenance_host;
  std::string installer_dir;
  std::string deploy_host;
  bool use_maintenance_host = false;
  std::string ssh_user;                 // "root" when saved blank
  int ssh_port = 0;                     // 22 when saved as 0
  std::string auth_type;                // "password" when saved blank
  std::string ssh_password_encrypted;   // never serialised
  std::string sudo_password_encrypted;  // never serialised
  std::string ssh_private_key_path;
  bool sudo = false;
  std::string listen_host;
  int listen_port = 0;               // 8090 when saved as 0
  std::string admin_pass_encrypted;  // never serialised
  std::string device;
  std::string mount_dir;  // "/data" when saved blank
  std::string data_volume;
  std::string solvane_dir;
  std::string config_json;  // "{}" when saved blank
  Time created_at{};
  Time updated_at{};
  std::optional<Time> installed_at;
};

boost::json::value toJSON(const ImageRepository& r);  // without the sealed secrets

inline constexpr std::string_view kDefaultImageRepositoryBaseName = "Harbor Repository";
// Candidates tried by uniqueImageRepositoryName: the base, then "base 2"
// up to "base 1000".
inline constexpr int kImageRepositoryNameCandidates = 1000;

// The legacy import's readers (exposed for tests).
std::optional<ImageRepository> legacyImageRepositoryFromTask(int64_t task_id, Time started_at,
                                                             std::optional<Time> finished_at,
                                                             const Cluster& cluster,
                                                             std::string_view command);
std::string legacyShellAssignment(std::string_view command, std::string_view key);
std::string legacyStepHost(std::string_view command, std::string_view marker);
std::string legacyMaintenanceString(std::string_view maintenance_json, std::string_view key);
std::string legacyMaintenanceSSHString(std::string_view maintenance_json,
                                       std::initializer_list<std::string_view> keys);
int64_t legacyMaintenanceSSHNumber(std::string_view maintenance_json,
                                   std::initializer_list<std::string_view> keys);
bool legacyMaintenanceSSHBool(std::string_view maintenance_json, std::string_view key);

namespace internal {
class StoreParts;
}

// The image repositories room (Store::imageRepositories()). Thread rules and
// errors: store.hpp.
class ImageRepositories {
 public:
  explicit ImageRepositories(internal::StoreParts& parts) : parts_(parts) {}
  ImageRepositories(const ImageRepositories&) = delete;
  ImageRepositories& operator=(const ImageRepositories&) = delete;

  Result<std::vector<ImageRepository>> ListImageRepositories(int64_t project_id);
  Result<ImageRepository> GetImageRepository(int64_t project_id, int64_t id);
  // Project 0 is the default project; an update never moves a repository.
  Result<ImageRepository> SaveImageRepository(const ImageRepository& r);
  Result<ImageRepository> UpdateImageRepositoryStatus(int64_t project_id, int64_t id,
                                                      std::string_view status,
                                                      std::optional<Time> installed_at);
  // Compare-and-set of the status: writes `to` (and installed_at when given)
  // only while the stored status is exactly `from`. False when it is not, or
  // when the row is gone; callers that must tell the two apart read again.
  Result<bool> SwapImageRepositoryStatus(int64_t project_id, int64_t id, std::string_view from,
                                         std::string_view to, std::optional<Time> installed_at);
  // SaveImageRepository of an existing record, done only while its stored
  // status is still exactly `expected_status`, so a change cannot write back
  // a status that moved meanwhile. ErrNotFound when the row is gone; an error
  // of kind conflict ("image repository status changed") when it moved.
  Result<ImageRepository> UpdateImageRepositoryIfStatus(const ImageRepository& r,
                                                        std::string_view expected_status);
  // The first free name: base, then "base 2" ... "base 1000"; else
  // "unable to allocate unique image repository name for \"base\"".
  Result<std::string> uniqueImageRepositoryName(int64_t project_id, std::string_view base);

 private:
  internal::StoreParts& parts_;
};

}  // namespace tarsen::store
