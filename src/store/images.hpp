// Image sources with their synced catalogs, and a project's image records and
// image builds: the records, their JSON form and (for images and builds, which
// request bodies carry) the reverse conversion. The queries are methods of its
// room, Images (Store::images()), implemented in images.cpp.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tarsen::store {

struct ImageSource {
  int64_t id = 0;
  std::string name;
  std::string provider;  // "custom" when saved blank
  std::string registry_url;
  std::string auth_type;  // "none" when saved blank
  std::string username;
  std::string password_encrypted;      // never serialised
  std::string bearer_token_encrypted;  // never serialised
  bool tls_skip_verify = false;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> last_sync_at;
  std::string last_sync_error;  // left out of the JSON when empty
};

struct ImageCatalogItem {
  int64_t id = 0;
  int64_t source_id = 0;
  std::string repository;
  std::string tag;
  std::string digest;
  Time synced_at{};
};

struct ImageRecord {
  int64_t id = 0;
  int64_t project_id = 0;
  std::optional<int64_t> source_id;
  std::string name;
  std::string repository;
  std::string tag;
  std::string digest;
  std::string description;
  Time created_at{};
  Time updated_at{};
};

struct ImageBuild {
  int64_t id = 0;
  int64_t project_id = 0;
  std::string name;
  std::string source_image;
  std::string target_image;
  std::string dockerfile;
  std::string context_json;  // "{}" when saved blank
  std::string status;        // "draft" when saved blank
  std::string log;
  Time created_at{};
  Time updated_at{};
};

boost::json::value toJSON(const ImageSource& s);  // without the sealed secrets
boost::json::value toJSON(const ImageCatalogItem& i);
boost::json::value toJSON(const ImageRecord& r);
boost::json::value toJSON(const ImageBuild& b);

// Request bodies that carry these records, read as for the settings records
// (settings.hpp): missing and null keys leave fields as they were, a wrong
// type is an error naming the key.
Status fromJSON(const boost::json::value& v, ImageRecord& out);
Status fromJSON(const boost::json::value& v, ImageBuild& out);

namespace internal {
class StoreParts;
}

// The images room (Store::images()): image sources and their catalogs, images
// and image builds. Thread rules and errors: store.hpp.
class Images {
 public:
  explicit Images(internal::StoreParts& parts) : parts_(parts) {}
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;

  Result<std::vector<ImageSource>> ListImageSources();
  Result<ImageSource> GetImageSource(int64_t id);
  Result<ImageSource> SaveImageSource(const ImageSource& s);
  Status DeleteImageSource(int64_t id);  // its catalog items stay
  // Deletes the source and its catalog items in one transaction; ErrNotFound
  // (nothing deleted) when the source is absent.
  Status DeleteImageSourceWithCatalog(int64_t id);
  // A failed sync (non-empty error) records only the error; a good one
  // replaces the whole catalog. One transaction. ErrNotFound, with nothing
  // written, when the source is gone (deleted while its sync ran).
  Status ReplaceImageCatalog(int64_t source_id, const std::vector<ImageCatalogItem>& items,
                             std::string_view sync_error);
  Result<std::vector<ImageCatalogItem>> ListImageCatalog(int64_t source_id);
  Result<std::vector<ImageRecord>> ListImages(int64_t project_id);
  Result<ImageRecord> GetImage(int64_t project_id, int64_t id);
  Result<ImageRecord> SaveImage(const ImageRecord& r);  // project id stored as given
  Status DeleteImage(int64_t project_id, int64_t id);
  Result<std::vector<ImageBuild>> ListImageBuilds(int64_t project_id);
  Result<ImageBuild> GetImageBuild(int64_t project_id, int64_t id);
  Result<ImageBuild> SaveImageBuild(const ImageBuild& b);
  Status DeleteImageBuild(int64_t project_id, int64_t id);

 private:
  internal::StoreParts& parts_;
};

}  // namespace tarsen::store
