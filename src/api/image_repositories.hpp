// /api/image-service/...: image registry services. The repository records
// (list, create, read, change, manual advance) and the opening under a
// repository's path (its rules are routes.cpp's); the install-target rules
// (which host, which login), the install options, the administrator password
// and the registry address that the repository operations and image copies
// share; and the operations that reach the repository's host: disk probe,
// install task, service listing, image listing and the browser terminal,
// with the two one-shot routes.
//
// Where it lives:
//   image_repositories.cpp   opening, record handlers, targets, options, view
//   image_repo_ops.cpp       disks, install, services, images, terminal
// The registry query script run on the host is fellwick's
// (fellwick/image_repo_query.hpp).
//
// Handlers run on connection threads; they share only what their signatures
// name. The install completion runs on the runner's task thread and touches
// only the store and the runner. Status moves are compare-and-set on the stored status, so
// two requests never both move one repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "api/path_pattern.hpp"
#include "fellwick/client.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/image_repository_status_words.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"

namespace tarsen::api {

inline constexpr std::string_view kImageRepositoriesPath = "/api/image-service/repositories";
inline constexpr std::string_view kImageRepositoriesPrefix = "/api/image-service/repositories/";

// The words of image_repositories.status live beside the record.
using store::kRepoStatusDraft;
using store::kRepoStatusInstalled;
using store::kRepoStatusInstallFailed;
using store::kRepoStatusInstalling;

inline constexpr std::string_view kTaskInstallImageService = "install-image-service";
inline constexpr std::string_view kImageServiceRole = "maintenance";
inline constexpr std::string_view kRegistryProject = "library";
inline constexpr std::string_view kRegistryAdminUser = "admin";
inline constexpr std::string_view kImagesCommandText =
    "Harbor API query: /api/v2.0/projects/library/repositories and artifacts";

inline constexpr std::chrono::seconds kImageServiceDiskProbeLimit{60};
inline constexpr std::chrono::seconds kImageServiceServicesLimit{60};
inline constexpr std::chrono::seconds kImageServiceImagesLimit{90};

// ---- request bodies ----

// The target part of every image-service request, and the one-shot disk
// probe's body.
struct imageServiceTargetRequest {
  static constexpr std::string_view kJSONName = "imageServiceTargetRequest";
  int64_t cluster_id = 0;
  bool use_maintenance_host = false;
  std::string host;
  fellwick::SSHOptions ssh;
  bool has_ssh = false;  // the body held an ssh object
  json::value ssh_raw;
  void readFields(json::FieldReader& f);
  // Decodes ssh_raw into ssh; the decoder's error otherwise.
  Status finish();
};

// The one-shot install's body, and the input of the install-option rules.
struct imageServiceInstallRequest : imageServiceTargetRequest {
  static constexpr std::string_view kJSONName = "imageServiceInstallRequest";
  std::string device;
  std::string mount_dir;
  std::string listen_host;
  int64_t listen_port = 0;
  std::string admin_pass;
  std::string data_volume;
  bool format = false;
  std::string confirmation;
  void readFields(json::FieldReader& f);
};

// POST and PATCH of a repository.
struct imageRepositoryRequest : imageServiceTargetRequest {
  static constexpr std::string_view kJSONName = "imageRepositoryRequest";
  std::string name;
  std::string device;
  std::string mount_dir;
  std::string listen_host;
  int64_t listen_port = 0;
  std::string admin_pass;
  std::string data_volume;
  void readFields(json::FieldReader& f);
};

// ---- install targets ----

// The host an operation acts on, with the cluster it belongs to and that
// cluster's maintenance node (passwords opened).
struct ImageServiceTarget {
  store::Cluster cluster;
  fellwick::MaintenanceNode maintenance;
  fellwick::NodeTarget target;
};

// Errors, all of kind invalid (the request names the target, so the request
// must change): the project's, "cluster_id is required", the store's ("not
// found"), "cluster %s must be prepared before installing image service",
// "maintenance node is not configured", "deployment host is required",
// "deployment host must be an IP address or a DNS host name", and
// validateSSHOptions' for a custom login.
Result<ImageServiceTarget> imageServiceTargetFromRequest(Frame& f, store::Store& store,
                                                         security::Secrets& secrets,
                                                         const Request& r,
                                                         const imageServiceTargetRequest& req);
// The same rules for a stored record in the given project; the stored login
// is used when, normalised, it holds a credential of its own. The same errors,
// and the stored login's, all of kind failed_precondition: the record must be
// changed before it can be reached.
Result<ImageServiceTarget> imageServiceTargetFromRepository(store::Store& store,
                                                            security::Secrets& secrets,
                                                            int64_t project_id,
                                                            const store::ImageRepository& rec);

// The record to store for a create (existing null) or a change, with the
// target it was resolved against. Nothing is stored.
struct ImageRepositoryDraft {
  store::ImageRepository record;
  ImageServiceTarget target;
};
Result<ImageRepositoryDraft> imageRepositoryFromRequest(
    Frame& f, store::Store& store, const config::Config& cfg, security::Secrets& secrets,
    const Request& r, const store::Project& project, imageRepositoryRequest req,
    const store::ImageRepository* existing);

// Checks and normalises the install options for `target`; the first failure
// wins (kind invalid): "mount_dir must be an absolute path", "device must
// start with /dev/", "device path is invalid", "listen_host is required",
// "listen_port is invalid", "data_volume must be an absolute path", "device
// is required when format is enabled", "confirmation must be: format
// <device>". A blank password takes `default_admin_password`.
Result<fellwick::ImageServiceInstallOptions> imageServiceInstallOptionsFromRequest(
    const imageServiceInstallRequest& req, const fellwick::NodeTarget& target,
    std::string_view default_admin_password);

// ---- the administrator password ----

// The configured password of a service installed without one; the shipped
// value when the settings hold none.
std::string defaultAdminPassword(const config::Config& cfg);

// Stores `password` into a record that has no usable one (change guarded by
// the record's status, see UpdateImageRepositoryIfStatus) and returns the
// stored record; otherwise the record unchanged.
Result<store::ImageRepository> ensureImageRepositoryAdminPassword(store::Store& store,
                                                                  security::Secrets& secrets,
                                                                  store::ImageRepository rec,
                                                                  std::string_view password);
// The password in the clear, after an installed record without one took the
// configured default; blank for a record that is not installed and has none.
struct AdminPasswordForCopy {
  std::string password;
  store::ImageRepository record;
};
Result<AdminPasswordForCopy> imageRepositoryAdminPasswordForCopy(store::Store& store,
                                                                 const config::Config& cfg,
                                                                 security::Secrets& secrets,
                                                                 store::ImageRepository rec);

// ---- views and helpers ----

// The 30-key view, keys sorted; never a sealed value.
json::value imageRepositoryPayload(store::Store& store, int64_t project_id,
                                   const store::ImageRepository& rec);
// ---- handlers; routes.cpp maps the paths ----

void handleImageServiceRepositories(Frame& f, store::Store& store, const config::Config& cfg,
                                    security::Secrets& secrets, ResponseWriter& w,
                                    const Request& r);
struct RepositoryScope {
  int64_t id = 0;
};
// Everything under /api/image-service/repositories/: the path trimmed of
// "/" at both ends; no id is 405, one that is not a number 400, then the
// repository route table (routes.cpp). Each operation checks its own
// session, role, method and project.
Opened<RepositoryScope> handleImageServiceRepository(ResponseWriter& w, const Request& r);
void handleImageServiceDisks(Frame& f, store::Store& store, const fellwick::Client& fellwick,
                             security::Secrets& secrets, ResponseWriter& w, const Request& r);
void handleImageServiceInstall(Frame& f, store::Store& store, runner::Runner* runner,
                               const fellwick::Client& fellwick, const config::Config& cfg,
                               security::Secrets& secrets, ResponseWriter& w, const Request& r);

// The rules of the repository route table, each for the repository of the
// scope's id.
void handleImageServiceRepositoryRecord(Frame& f, store::Store& store, const config::Config& cfg,
                                        security::Secrets& secrets, ResponseWriter& w,
                                        const Request& r, const RepositoryScope& scope);
void handleImageServiceRepositoryAdvanceStatus(Frame& f, store::Store& store, ResponseWriter& w,
                                               const Request& r, const RepositoryScope& scope);
void handleImageServiceRepositoryDisks(Frame& f, store::Store& store,
                                       const fellwick::Client& fellwick, security::Secrets& secrets,
                                       ResponseWriter& w, const Request& r,
                                       const RepositoryScope& scope);
void handleImageServiceRepositoryInstall(Frame& f, store::Store& store, runner::Runner* runner,
                                         const fellwick::Client& fellwick,
                                         const config::Config& cfg, security::Secrets& secrets,
                                         ResponseWriter& w, const Request& r,
                                         const RepositoryScope& scope);
void handleImageServiceRepositoryServices(Frame& f, store::Store& store,
                                          const fellwick::Client& fellwick,
                                          security::Secrets& secrets, ResponseWriter& w,
                                          const Request& r, const RepositoryScope& scope);
void handleImageServiceRepositoryImages(Frame& f, store::Store& store,
                                        const fellwick::Client& fellwick, const config::Config& cfg,
                                        security::Secrets& secrets, ResponseWriter& w,
                                        const Request& r, const RepositoryScope& scope);
void handleImageServiceRepositoryTerminalWS(Frame& f, store::Store& store,
                                            const fellwick::Client& fellwick,
                                            security::Secrets& secrets, ResponseWriter& w,
                                            const Request& r, const RepositoryScope& scope);
const SubtreeTable<RepositoryScope>& imageRepositoryRoutes();

}  // namespace tarsen::api
