// /api/images[/{id}] and /api/image-builds[/{id}]: image and build records.
// Handlers run on connection threads; they share only what their signatures name.
#pragma once

#include "api/handler.hpp"
#include "api/path_pattern.hpp"
#include "store/projects.hpp"

namespace tarsen::api {

struct ImageRecordScope;

void handleImages(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);
Opened<ImageRecordScope> handleImage(Frame& f, ResponseWriter& w, const Request& r);
void handleImageBuilds(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);
Opened<ImageRecordScope> handleImageBuild(Frame& f, ResponseWriter& w, const Request& r);

// What the rules under /api/images/ and /api/image-builds/ receive. The
// opening is Admin, the project, then the id: the rest of the path trimmed
// of "/" at both ends, up to the next "/" (what follows is not looked at).
struct ImageRecordScope {
  store::Project project;
  int64_t id = 0;
};
// PATCH and DELETE /api/images/{id} and /api/image-builds/{id}.
void updateImage(store::Store& store, ResponseWriter& w, const Request& r,
                 const ImageRecordScope& scope);
void deleteImage(store::Store& store, ResponseWriter& w, const Request& r,
                 const ImageRecordScope& scope);
void updateImageBuild(store::Store& store, ResponseWriter& w, const Request& r,
                      const ImageRecordScope& scope);
void deleteImageBuild(store::Store& store, ResponseWriter& w, const Request& r,
                      const ImageRecordScope& scope);
const SubtreeTable<ImageRecordScope>& imageRoutes();
const SubtreeTable<ImageRecordScope>& imageBuildRoutes();

}  // namespace tarsen::api
