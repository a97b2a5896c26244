// Image records and image builds of the request's project. Both are plain
// stored lists: nothing here pulls, pushes or builds an image.
#include "api/images.hpp"

#include <string>
#include <string_view>

#include "api/frame.hpp"
#include "api/image_copy.hpp"
#include "images/image_copy_plan.hpp"
#include "store/images.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"

namespace tarsen::api {
namespace {

constexpr std::string_view kImagePrefix = "/api/images/";
constexpr std::string_view kBuildPrefix = "/api/image-builds/";

// The body of POST /api/images and PATCH /api/images/{id}. Every field is
// replaced, so a key left out of a change clears it.
struct imageRecordRequest {
  static constexpr std::string_view kJSONName = "imageRecordRequest";
  std::optional<int64_t> source_id;
  std::string name, repository, tag, digest, description;
  void readFields(json::FieldReader& f) {
    if (const json::value* v = f.Find("source_id"); v && !v->is_null()) {
      int64_t id = 0;
      f.Int("source_id", id);
      source_id = id;
    }
    f.String("name", name)
        .String("repository", repository)
        .String("tag", tag)
        .String("digest", digest)
        .String("description", description);
  }
};

// The body as a JSON value, or nullopt when it is not JSON; the decoder's own
// reply is discarded because these converters answer with their own text.
std::optional<json::value> bodyValue(const Request& r) {
  NilWriter nil;
  return decodeValue(nil, r);
}

bool plainReference(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<store::ImageRecord> imageRecordFromRequest(const Request& r, int64_t project_id,
                                                  int64_t id) {
  std::optional<json::value> body = bodyValue(r);
  if (!body) return Err("invalid json", ErrorKind::invalid);
  imageRecordRequest req;
  json::FieldReader reader(*body, imageRecordRequest::kJSONName);
  req.readFields(reader);
  if (!reader.ok()) return Err("invalid json", ErrorKind::invalid);

  std::string repository(TrimUnicodeSpace(req.repository));
  std::string tag(TrimUnicodeSpace(req.tag));
  // The automatic name matches the stored (trimmed) repository and tag.
  std::string name(TrimUnicodeSpace(req.name));
  if (name.empty()) name = std::string(TrimUnicodeSpace(repository + ":" + tag));
  if (name.empty() || repository.empty()) {
    return Err("name and repository are required", ErrorKind::invalid);
  }
  std::string digest(TrimUnicodeSpace(req.digest));
  // An image reference has no blanks or control characters; one with a line
  // break would read as two lines wherever it is shown or copied.
  for (std::string_view part :
       {std::string_view(repository), std::string_view(tag), std::string_view(digest)}) {
    if (!plainReference(part)) {
      return Err("repository, tag and digest must not contain blanks or control characters",
                 ErrorKind::invalid);
    }
  }
  std::string description(TrimUnicodeSpace(req.description));
  // References are held to what an image copy accepts, so that a record a
  // copy made can be saved again as it is; a name made from them is not
  // held to the name bound.
  TRY(checkTextBounds({nameText("image name", TrimUnicodeSpace(req.name)),
                       {"repository", repository, images::kImageReferenceMaxLength},
                       {"tag", tag, images::kImageTagMaxLength},
                       nameText("digest", digest),
                       descriptionText("image description", description)}));
  store::ImageRecord rec;
  rec.id = id;
  rec.project_id = project_id;
  rec.source_id = req.source_id;
  rec.name = std::move(name);
  rec.repository = std::move(repository);
  rec.tag = std::move(tag);
  rec.digest = std::move(digest);
  rec.description = std::move(description);
  return rec;
}

Result<store::ImageBuild> imageBuildFromRequest(const Request& r, int64_t project_id, int64_t id) {
  std::optional<json::value> body = bodyValue(r);
  if (!body) return Err("invalid json", ErrorKind::invalid);
  store::ImageBuild b;
  if (!store::fromJSON(*body, b)) return Err("invalid json", ErrorKind::invalid);
  b.id = id;
  b.project_id = project_id;
  b.name = std::string(TrimUnicodeSpace(b.name));
  if (b.name.empty()) return Err("name is required", ErrorKind::invalid);
  TRY(checkTextBounds({nameText("image build name", b.name),
                       {"source_image", b.source_image, images::kImageReferenceMaxLength},
                       {"target_image", b.target_image, images::kImageReferenceMaxLength},
                       nameText("status", b.status)}));
  if (TrimUnicodeSpace(b.context_json).empty()) b.context_json = "{}";
  if (TrimUnicodeSpace(b.status).empty()) b.status = "draft";
  return b;
}

template <class T>
json::array toArray(const std::vector<T>& list) {
  json::array out;
  out.reserve(list.size());
  for (const T& x : list) out.push_back(store::toJSON(x));
  return out;
}

}  // namespace

void handleImages(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  if (r.method == "GET") {
    auto list = store.images().ListImages(project->id);
    if (!list) return writeError(w, list.error());
    return writeJSON(w, 200, toArray(*list));
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (user->role != store::kRoleAdmin) return writeErrorText(w, 403, "Admin role required");
  auto rec = imageRecordFromRequest(r, project->id, 0);
  // Any refused save answers 400, a missing row or a database failure included.
  if (!rec) return writeError(w, 400, rec.error());
  auto saved = store.images().SaveImage(*rec);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 201, store::toJSON(*saved));
}

namespace {

// The opening of an image or build record route: an administrator, the
// project, then the record's id from the path (`bad_id` when it is none).
Opened<ImageRecordScope> openRecord(Frame& f, ResponseWriter& w, const Request& r,
                                    const SubtreeTable<ImageRecordScope>& table,
                                    std::string_view prefix, std::string_view bad_id) {
  if (!f.require(w, r, store::kRoleAdmin)) return std::nullopt;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return std::nullopt;
  SubtreeMatch<ImageRecordScope> m = matchSubtree(table, rawParts(subtreeRest(r.path, prefix)));
  Result<int64_t> id = parsePathID(m.arg("id"), "");
  if (!id) {
    writeErrorText(w, 400, bad_id);
    return std::nullopt;
  }
  return SubtreeOpening<ImageRecordScope>{std::move(m), ImageRecordScope{std::move(*project), *id}};
}

}  // namespace

Opened<ImageRecordScope> handleImage(Frame& f, ResponseWriter& w, const Request& r) {
  return openRecord(f, w, r, imageRoutes(), kImagePrefix, "invalid image id");
}

void updateImage(store::Store& store, ResponseWriter& w, const Request& r,
                 const ImageRecordScope& scope) {
  auto rec = imageRecordFromRequest(r, scope.project.id, scope.id);
  // Any refused save answers 400, a missing row or a database failure included.
  if (!rec) return writeError(w, 400, rec.error());
  auto saved = store.images().SaveImage(*rec);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 200, store::toJSON(*saved));
}

void deleteImage(store::Store& store, ResponseWriter& w, const Request&,
                 const ImageRecordScope& scope) {
  if (auto st = store.images().DeleteImage(scope.project.id, scope.id); !st) {
    return writeError(w, 404, st.error());
  }
  writeJSON(w, 200, okResponse());
}

void handleImageBuilds(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  if (r.method == "GET") {
    auto list = store.images().ListImageBuilds(project->id);
    if (!list) return writeError(w, list.error());
    return writeJSON(w, 200, toArray(*list));
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (user->role != store::kRoleAdmin) return writeErrorText(w, 403, "Admin role required");
  auto b = imageBuildFromRequest(r, project->id, 0);
  // Any refused save answers 400, a missing row or a database failure included.
  if (!b) return writeError(w, 400, b.error());
  auto saved = store.images().SaveImageBuild(*b);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 201, store::toJSON(*saved));
}

Opened<ImageRecordScope> handleImageBuild(Frame& f, ResponseWriter& w, const Request& r) {
  return openRecord(f, w, r, imageBuildRoutes(), kBuildPrefix, "invalid image build id");
}

void updateImageBuild(store::Store& store, ResponseWriter& w, const Request& r,
                      const ImageRecordScope& scope) {
  auto b = imageBuildFromRequest(r, scope.project.id, scope.id);
  // Any refused save answers 400, a missing row or a database failure included.
  if (!b) return writeError(w, 400, b.error());
  auto saved = store.images().SaveImageBuild(*b);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 200, store::toJSON(*saved));
}

void deleteImageBuild(store::Store& store, ResponseWriter& w, const Request&,
                      const ImageRecordScope& scope) {
  if (auto st = store.images().DeleteImageBuild(scope.project.id, scope.id); !st) {
    return writeError(w, 404, st.error());
  }
  writeJSON(w, 200, okResponse());
}

}  // namespace tarsen::api
