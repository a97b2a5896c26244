// /api/image-sources[/{id}/...]: registry sources and their synced catalogs.
// Handlers run on connection threads; they share only what their signatures name.
#pragma once

#include "api/handler.hpp"
#include "api/path_pattern.hpp"

namespace tarsen::api {

struct ImageSourceScope;

void handleImageSources(Frame& f, store::Store& store, security::Secrets& secrets,
                        ResponseWriter& w, const Request& r);
// Everything under /api/image-sources/{id}: any signed-in user; an empty id
// is the plain 404, one that is not a number 400, then the image source
// route table (routes.cpp).
Opened<ImageSourceScope> handleImageSource(Frame& f, ResponseWriter& w, const Request& r);

struct ImageSourceScope {
  bool admin = false;
  int64_t id = 0;
};
// PATCH and DELETE /api/image-sources/{id} (Admin, after the method).
void updateImageSource(store::Store& store, security::Secrets& secrets, ResponseWriter& w,
                       const Request& r, const ImageSourceScope& scope);
void deleteImageSource(store::Store& store, ResponseWriter& w, const Request& r,
                       const ImageSourceScope& scope);
// GET .../images: the synced catalog.
void listImageSourceCatalog(store::Store& store, ResponseWriter& w, const Request& r,
                            const ImageSourceScope& scope);
// .../sync: Admin first, then POST only.
void syncImageSource(store::Store& store, security::Secrets& secrets, ResponseWriter& w,
                     const Request& r, const ImageSourceScope& scope);
const SubtreeTable<ImageSourceScope>& imageSourceRoutes();

}  // namespace tarsen::api
