// /api/images/copy and /api/image-copy-tasks/{id}/...: image copies run as
// detached jobs on the maintenance node (see fellwick/image_copy_job.hpp).
// The start writes a copy-image task straight to the store (not through the
// runner); refreshes read the job's state and settle the task; a delete
// cancels the job and removes the task.
//
// Handlers run on connection threads; they share only what their signatures
// name. Settling a task (finish, image record) and deleting one are
// serialised in this process, so overlapping refreshes and deletes write the
// image record at most once, and never for a deleted task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handler.hpp"
#include "api/path_pattern.hpp"
#include "platform/error.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {

struct ImageCopyTaskScope;

inline constexpr std::string_view kImageCopyTasksPrefix = "/api/image-copy-tasks/";
inline constexpr std::chrono::seconds kImageCopyStartLimit{30};
inline constexpr std::chrono::seconds kImageCopyRefreshLimit{30};
inline constexpr std::chrono::seconds kImageCopyCancelLimit{20};
inline constexpr int kImageCopyStartLines = 20;

void handleImageCopy(Frame& f, store::Store& store, const fellwick::Client& fellwick,
                     const config::Config& cfg, security::Secrets& secrets, ResponseWriter& w,
                     const Request& r);
// Everything under /api/image-copy-tasks/: any signed-in user; the path
// trimmed of "/" at both ends; an empty id is the plain 404, one that is not
// a number 400; then the project and the project's copy task (404 "not
// found"), then the copy task route table (routes.cpp).
Opened<ImageCopyTaskScope> handleImageCopyTask(Frame& f, store::Store& store, ResponseWriter& w,
                                               const Request& r);

struct ImageCopyTaskScope {
  store::Project project;
  store::Task task;  // a copy-image task of the project
};
// POST /api/image-copy-tasks/{id}/refresh: the job's state, settling the task.
void refreshImageCopyTaskRoute(store::Store& store, const fellwick::Client& fellwick,
                               const config::Config& cfg, security::Secrets& secrets,
                               ResponseWriter& w, const Request& r,
                               const ImageCopyTaskScope& scope);
// DELETE /api/image-copy-tasks/{id} (Admin): cancels the job, removes the task.
void deleteImageCopyTask(Frame& f, store::Store& store, const fellwick::Client& fellwick,
                         security::Secrets& secrets, ResponseWriter& w, const Request& r,
                         const ImageCopyTaskScope& scope);
const SubtreeTable<ImageCopyTaskScope>& imageCopyTaskRoutes();

// Before cluster `c` goes (its maintenance node's settings with it), ends
// each running copy task whose target repository is on it, as its job is:
// one last status read; a job that has ended gives the task its outcome (and
// for a success the image record); one that still runs is cancelled and the
// task fails saying so; a host that cannot be reached fails the task saying
// that the job's outcome is unknown. Runs the reads on this thread, each
// within its limit, whatever the caller's connection does.
void settleImageCopiesOfRemovedCluster(store::Store& store, const fellwick::Client& fellwick,
                                       security::Secrets& secrets, const store::Cluster& c);

}  // namespace tarsen::api
