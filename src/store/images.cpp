/*
 * Reads and writes four SQLite tables (image_sources, image_catalog_items, images, image_builds)
 * and turns their records into JSON and, for images and builds, back. A read takes a Reader,
 * prepares a SELECT over one of the column lists below and hands the rows to the scan function
 * written for that list. A write takes the WriterLock, runs on parts_.db, then either checks
 * changes() or reads the saved row back, so an id that matches nothing comes out as ErrNotFound.
 * Writes that touch two tables run in a Tx. Stored times come from NowUTC() at the write, not from
 * the record passed in.
 */
#include "store/images.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "platform/json.hpp"
#include "store/internal/store_parts.hpp"
#include "store/internal/text.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {

using internal::Reader;
using internal::WriterLock;

namespace json = boost::json;

namespace {

// Rows are scanned by position, so this order must be the order of the reads in
// scanImageSourceRows. Swapping username and password_encrypted on one side only would still
// compile, both being text, and load each into the other's field. The same holds for the three
// lists below and their scan functions.
constexpr std::string_view kSourceColumns =
    "id, name, provider, registry_url, auth_type, username, password_encrypted, "
    "bearer_token_encrypted, tls_skip_verify, created_at, updated_at, last_sync_at, "
    "last_sync_error";
constexpr std::string_view kCatalogColumns = "id, source_id, repository, tag, digest, synced_at";
constexpr std::string_view kImageColumns =
    "id, project_id, source_id, name, repository, tag, digest, description, created_at, "
    "updated_at";
constexpr std::string_view kBuildColumns =
    "id, project_id, name, source_image, target_image, dockerfile, context_json, status, log, "
    "created_at, updated_at";

// Gives the fallback only for an empty string: "" with fallback "none" becomes "none", while a
// single space is kept. The saves need this because they name the column in their SQL, and a
// column DEFAULT applies only when the column is left out of the INSERT.
std::string orBlank(std::string_view v, std::string_view fallback) {
  return std::string(v.empty() ? fallback : v);
}

Result<ImageSource> scanImageSourceRows(const Stmt& s) {
  Row r(s);
  ImageSource x;
  x.id = r.int64();
  x.name = r.text();
  x.provider = r.text();
  x.registry_url = r.text();
  x.auth_type = r.text();
  x.username = r.text();
  x.password_encrypted = r.text();
  x.bearer_token_encrypted = r.text();
  x.tls_skip_verify = r.boolean();
  TRY_ASSIGN(x.created_at, r.time());
  TRY_ASSIGN(x.updated_at, r.time());
  // NULL until the first successful sync, since the INSERT of a source leaves this column out;
  // hence the optional read.
  TRY_ASSIGN(x.last_sync_at, r.optTime());
  x.last_sync_error = r.text();
  return x;
}

Result<ImageCatalogItem> scanCatalogItem(const Stmt& s) {
  Row r(s);
  ImageCatalogItem i;
  i.id = r.int64();
  i.source_id = r.int64();
  i.repository = r.text();
  i.tag = r.text();
  i.digest = r.text();
  TRY_ASSIGN(i.synced_at, r.time());
  return i;
}

Result<ImageRecord> scanImageRecordRows(const Stmt& s) {
  Row r(s);
  ImageRecord x;
  x.id = r.int64();
  x.project_id = r.int64();
  // The only nullable column of images: a record need not come from a source.
  x.source_id = r.optInt64();
  x.name = r.text();
  x.repository = r.text();
  x.tag = r.text();
  x.digest = r.text();
  x.description = r.text();
  TRY_ASSIGN(x.created_at, r.time());
  TRY_ASSIGN(x.updated_at, r.time());
  return x;
}

Result<ImageBuild> scanImageBuildRows(const Stmt& s) {
  Row r(s);
  ImageBuild b;
  b.id = r.int64();
  b.project_id = r.int64();
  b.name = r.text();
  b.source_image = r.text();
  b.target_image = r.text();
  b.dockerfile = r.text();
  b.context_json = r.text();
  b.status = r.text();
  b.log = r.text();
  TRY_ASSIGN(b.created_at, r.time());
  TRY_ASSIGN(b.updated_at, r.time());
  return b;
}

}  // namespace

// Leaves out both encrypted columns, so a new secret field must be kept out here by hand. The
// last_sync_ keys appear only when they carry something: a source that never synced has neither
// key.
json::value toJSON(const ImageSource& s) {
  json::object o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["provider"] = s.provider;
  o["registry_url"] = s.registry_url;
  o["auth_type"] = s.auth_type;
  o["username"] = s.username;
  o["tls_skip_verify"] = s.tls_skip_verify;
  o["created_at"] = internal::timeJSON(s.created_at);
  o["updated_at"] = internal::timeJSON(s.updated_at);
  if (s.last_sync_at) o["last_sync_at"] = internal::timeJSON(*s.last_sync_at);
  if (!s.last_sync_error.empty()) o["last_sync_error"] = s.last_sync_error;
  return o;
}

json::value toJSON(const ImageCatalogItem& i) {
  json::object o;
  o["id"] = i.id;
  o["source_id"] = i.source_id;
  o["repository"] = i.repository;
  o["tag"] = i.tag;
  o["digest"] = i.digest;
  o["synced_at"] = internal::timeJSON(i.synced_at);
  return o;
}

json::value toJSON(const ImageRecord& r) {
  json::object o;
  o["id"] = r.id;
  o["project_id"] = r.project_id;
  if (r.source_id) o["source_id"] = *r.source_id;
  o["name"] = r.name;
  o["repository"] = r.repository;
  o["tag"] = r.tag;
  o["digest"] = r.digest;
  o["description"] = r.description;
  o["created_at"] = internal::timeJSON(r.created_at);
  o["updated_at"] = internal::timeJSON(r.updated_at);
  return o;
}

json::value toJSON(const ImageBuild& b) {
  json::object o;
  o["id"] = b.id;
  o["project_id"] = b.project_id;
  o["name"] = b.name;
  o["source_image"] = b.source_image;
  o["target_image"] = b.target_image;
  o["dockerfile"] = b.dockerfile;
  o["context_json"] = b.context_json;
  o["status"] = b.status;
  o["log"] = b.log;
  o["created_at"] = internal::timeJSON(b.created_at);
  o["updated_at"] = internal::timeJSON(b.updated_at);
  return o;
}

// The two times are checked for form but have no target in out, so a time sent in a body is
// validated and then dropped; SaveImage stamps its own. An id in the body does reach out.id, and
// there it decides between update (non-zero) and insert (0).
Status fromJSON(const json::value& v, ImageRecord& out) {
  tarsen::json::FieldReader r(v, "ImageRecord", tarsen::json::kStoreRules);
  r.Int("id", out.id)
      .Int("project_id", out.project_id)
      .OptionalInt("source_id", out.source_id)
      .String("name", out.name)
      .String("repository", out.repository)
      .String("tag", out.tag)
      .String("digest", out.digest)
      .String("description", out.description)
      .Parsed("created_at", "time.Time", internal::checkTime)
      .Parsed("updated_at", "time.Time", internal::checkTime);
  // The results of the chained reads are not looked at one by one; an error shows up only here.
  return r.status();
}

Status fromJSON(const json::value& v, ImageBuild& out) {
  tarsen::json::FieldReader r(v, "ImageBuild", tarsen::json::kStoreRules);
  r.Int("id", out.id)
      .Int("project_id", out.project_id)
      .String("name", out.name)
      .String("source_image", out.source_image)
      .String("target_image", out.target_image)
      .String("dockerfile", out.dockerfile)
      .String("context_json", out.context_json)
      .String("status", out.status)
      .String("log", out.log)
      .Parsed("created_at", "time.Time", internal::checkTime)
      .Parsed("updated_at", "time.Time", internal::checkTime);
  return r.status();
}

// ---- Sources and catalog ----

Result<std::vector<ImageSource>> Images::ListImageSources() {
  // The Reader is declared before the statement so that it is destroyed after it: the statement
  // must not outlive its connection.
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format(
                         "SELECT {} FROM image_sources ORDER BY updated_at DESC, id DESC",
                         kSourceColumns)));
  return collect(s, scanImageSourceRows);
}

Result<ImageSource> Images::GetImageSource(int64_t id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(
                         fmt::format("SELECT {} FROM image_sources WHERE id=?", kSourceColumns)));
  s.bindAll(id);
  return scanOne(s, scanImageSourceRows, ErrNotFound);
}

// Id 0 inserts, any other id updates. The update leaves created_at and the sync columns alone but
// writes both encrypted secrets as given, so a caller that wants to keep a stored secret must pass
// it in again. Names are unique across all sources, so a second source with a taken name fails in
// exec. An update of an unknown id changes no row and ends as ErrNotFound from the read at the
// end.
Result<ImageSource> Images::SaveImageSource(const ImageSource& x) {
  WriterLock lock(parts_);
  Time now = NowUTC();
  std::string auth = orBlank(x.auth_type, "none");
  std::string provider = orBlank(x.provider, "custom");
  int64_t id = x.id;
  if (id != 0) {
    TRY(parts_.db->exec(
        "UPDATE image_sources SET name=?, provider=?, registry_url=?, auth_type=?, username=?, "
        "password_encrypted=?, bearer_token_encrypted=?, tls_skip_verify=?, updated_at=? "
        "WHERE id=?",
        x.name, provider, x.registry_url, auth, x.username, x.password_encrypted,
        x.bearer_token_encrypted, x.tls_skip_verify, now, id));
  } else {
    TRY(parts_.db->exec(
        "INSERT INTO image_sources (name, provider, registry_url, auth_type, username, "
        "password_encrypted, bearer_token_encrypted, tls_skip_verify, created_at, updated_at, "
        "last_sync_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '')",
        x.name, provider, x.registry_url, auth, x.username, x.password_encrypted,
        x.bearer_token_encrypted, x.tls_skip_verify, now, now));
    // Holds the rowid of the connection's latest insert, so it is read right after the INSERT and
    // still under the writer lock.
    id = parts_.db->lastInsertRowid();
  }
  return GetImageSource(id);
}

Status Images::DeleteImageSource(int64_t id) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec("DELETE FROM image_sources WHERE id=?", id));
  // SQLite counts the rows the last statement removed; 0 means there was no such id.
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

// The schema declares no foreign key on source_id, so the catalog rows do not go with the source
// and need their own DELETE. Rows of images that name this source keep its id.
Status Images::DeleteImageSourceWithCatalog(int64_t id) {
  WriterLock lock(parts_);
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  TRY(parts_.db->exec("DELETE FROM image_sources WHERE id=?", id));
  // Has to be read before the second DELETE, which resets the count: a source with an empty
  // catalog would give 0 there and look missing.
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  TRY(parts_.db->exec("DELETE FROM image_catalog_items WHERE source_id=?", id));
  return tx.commit();
}

// With an error text, last_sync_at and the old catalog stay as they were, so the last good list
// remains usable. With no error, items becomes the whole catalog, and an empty vector leaves the
// source with none. Both paths move updated_at, which puts the source first in ListImageSources.
Status Images::ReplaceImageCatalog(int64_t source_id, const std::vector<ImageCatalogItem>& items,
                                   std::string_view sync_error) {
  WriterLock lock(parts_);
  Time now = NowUTC();
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  // A source deleted while its sync ran gets nothing written in its name:
  // neither the error nor a catalog of a source that no longer exists.
  if (!sync_error.empty()) {
    TRY(parts_.db->exec("UPDATE image_sources SET last_sync_error=?, updated_at=? WHERE id=?",
                        sync_error, now, source_id));
    if (parts_.db->changes() == 0) return Err(ErrNotFound);
    return tx.commit();
  }
  TRY(parts_.db->exec(
      "UPDATE image_sources SET last_sync_at=?, last_sync_error='', updated_at=? WHERE id=?", now,
      now, source_id));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  // The old rows go first because (source_id, repository, tag) is unique and a new list usually
  // repeats old pairs. If items itself holds the same repository and tag twice, the second INSERT
  // fails and the function returns before the commit.
  TRY(parts_.db->exec("DELETE FROM image_catalog_items WHERE source_id=?", source_id));
  for (const auto& i : items) {
    // The source_id argument is used, not the one in the item, and every row gets the same time as
    // the source's last_sync_at.
    TRY(parts_.db->exec(
        "INSERT INTO image_catalog_items (source_id, repository, tag, digest, synced_at) "
        "VALUES (?, ?, ?, ?, ?)",
        source_id, i.repository, i.tag, i.digest, now));
  }
  return tx.commit();
}

// Repository and tag are unique within a source, so this order has no ties. The source itself is
// not looked up.
Result<std::vector<ImageCatalogItem>> Images::ListImageCatalog(int64_t source_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM image_catalog_items WHERE "
                                                 "source_id=? ORDER BY repository, tag",
                                                 kCatalogColumns)));
  s.bindAll(source_id);
  return collect(s, scanCatalogItem);
}

// ---- Image records ----

Result<std::vector<ImageRecord>> Images::ListImages(int64_t project_id) {
  // The filter and the newest-first order match idx_images_project; id breaks ties between records
  // saved at the same time.
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s,
             rd.db().prepare(fmt::format("SELECT {} FROM images WHERE project_id=? ORDER BY "
                                         "updated_at DESC, id DESC",
                                         kImageColumns)));
  s.bindAll(project_id);
  return collect(s, scanImageRecordRows);
}

// Both ids must match, so an image of another project is reported as ErrNotFound, just like one
// that does not exist.
Result<ImageRecord> Images::GetImage(int64_t project_id, int64_t id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format(
                         "SELECT {} FROM images WHERE project_id=? AND id=?", kImageColumns)));
  s.bindAll(project_id, id);
  return scanOne(s, scanImageRecordRows, ErrNotFound);
}

Result<ImageRecord> Images::SaveImage(const ImageRecord& x) {
  WriterLock lock(parts_);
  // A record without a project (an image copy of an older task row) belongs
  // to the default project rather than to a project nobody can select.
  TRY_ASSIGN(int64_t project_id, internal::projectIDOrDefaultLocked(parts_, x.project_id));
  Time now = NowUTC();
  int64_t id = x.id;
  if (id != 0) {
    // project_id is part of the WHERE and not of the SET: an update cannot move an image to
    // another project. With an id from another project no row changes, and GetImage below returns
    // ErrNotFound.
    TRY(parts_.db->exec(
        "UPDATE images SET source_id=?, name=?, repository=?, tag=?, digest=?, description=?, "
        "updated_at=? WHERE project_id=? AND id=?",
        x.source_id, x.name, x.repository, x.tag, x.digest, x.description, now, project_id, id));
  } else {
    TRY(parts_.db->exec(
        "INSERT INTO images (project_id, source_id, name, repository, tag, digest, description, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        project_id, x.source_id, x.name, x.repository, x.tag, x.digest, x.description, now, now));
    id = parts_.db->lastInsertRowid();
  }
  return GetImage(project_id, id);
}

Status Images::DeleteImage(int64_t project_id, int64_t id) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec("DELETE FROM images WHERE project_id=? AND id=?", project_id, id));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

// ---- Image builds ----

Result<std::vector<ImageBuild>> Images::ListImageBuilds(int64_t project_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM image_builds WHERE project_id=? "
                                                 "ORDER BY updated_at DESC, id DESC",
                                                 kBuildColumns)));
  s.bindAll(project_id);
  return collect(s, scanImageBuildRows);
}

Result<ImageBuild> Images::GetImageBuild(int64_t project_id, int64_t id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s,
             rd.db().prepare(fmt::format("SELECT {} FROM image_builds WHERE project_id=? AND id=?",
                                         kBuildColumns)));
  s.bindAll(project_id, id);
  return scanOne(s, scanImageBuildRows, ErrNotFound);
}

// A blank status is stored as "draft" and a blank context as "{}", the same words as the column
// defaults in the schema; keep the two in step. As with images, the project is matched and not
// changed on update. The log is replaced as a whole, so a caller that adds lines must pass the old
// text too.
Result<ImageBuild> Images::SaveImageBuild(const ImageBuild& b) {
  WriterLock lock(parts_);
  Time now = NowUTC();
  std::string status = orBlank(b.status, "draft");
  std::string context = orBlank(b.context_json, "{}");
  int64_t id = b.id;
  if (id != 0) {
    TRY(parts_.db->exec(
        "UPDATE image_builds SET name=?, source_image=?, target_image=?, dockerfile=?, "
        "context_json=?, status=?, log=?, updated_at=? WHERE project_id=? AND id=?",
        b.name, b.source_image, b.target_image, b.dockerfile, context, status, b.log, now,
        b.project_id, id));
  } else {
    TRY(parts_.db->exec(
        "INSERT INTO image_builds (project_id, name, source_image, target_image, dockerfile, "
        "context_json, status, log, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        b.project_id, b.name, b.source_image, b.target_image, b.dockerfile, context, status, b.log,
        now, now));
    id = parts_.db->lastInsertRowid();
  }
  return GetImageBuild(b.project_id, id);
}

Status Images::DeleteImageBuild(int64_t project_id, int64_t id) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec("DELETE FROM image_builds WHERE project_id=? AND id=?", project_id, id));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

}  // namespace tarsen::store
