/*
 * Tests the image side of the store through the fixture's store_: registry sources with their
 * synced catalogs, then image records and builds. A test saves a row, keeps the stored form that
 * comes back, and feeds its id to the later calls. Several refusals are checked by the returned
 * error and again by reading the rows back, so a half-done write would show. The last argument of
 * a catalog sync is its error text, and an empty one marks the sync as good.
 */
#include "store/images.hpp"
#include "store_fixture.hpp"

#include <boost/json/value.hpp>

namespace tarsen::store::testing {
namespace {

class ImagesTest : public StoreTest {
 protected:
  // Returns the row as stored, so callers get the id the store gave it. A failed save is recorded
  // without stopping the test and yields an empty ImageSource.
  ImageSource source(const std::string& name) {
    ImageSource s;
    s.name = name;
    s.registry_url = "https://registry.example";
    // Both sealed fields must be non-empty, or their absence from the JSON would prove nothing.
    s.password_encrypted = "sealed-p";
    s.bearer_token_encrypted = "sealed-t";
    auto r = store_->images().SaveImageSource(s);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : ImageSource{};
  }
  // Every item carries the same id and a foreign source_id. Two of them still fit in one catalog
  // and are found under the source passed to the sync.
  static ImageCatalogItem item(const std::string& repo, const std::string& tag) {
    ImageCatalogItem i;
    i.repository = repo;
    i.tag = tag;
    i.id = 55;         // ignored
    i.source_id = 99;  // ignored
    return i;
  }
  // Keeps the order the store lists in, because the tests compare whole vectors.
  std::vector<std::string> catalog(int64_t source_id) {
    std::vector<std::string> out;
    auto items = store_->images().ListImageCatalog(source_id);
    EXPECT_TRUE(items.has_value());
    for (const auto& i : *items) out.push_back(i.repository + ":" + i.tag);
    return out;
  }
};

TEST_F(ImagesTest, SourceDefaultsAndJSON) {
  ImageSource s = source("hub");
  // source() sets neither field, so both values are defaults.
  EXPECT_EQ(s.provider, "custom");
  EXPECT_EQ(s.auth_type, "none");
  auto json = toJSON(s).as_object();
  EXPECT_FALSE(json.contains("password_encrypted"));
  EXPECT_FALSE(json.contains("bearer_token_encrypted"));
  // This source has never synced, so the JSON leaves out both sync keys instead of showing null or
  // empty text.
  EXPECT_FALSE(json.contains("last_sync_at"));
  EXPECT_FALSE(json.contains("last_sync_error"));

  // An id that matches no row must be refused, not inserted. The fresh name rules out a name clash
  // as the cause, and the count stays at 1.
  ImageSource ghost = s;
  ghost.id = 999;
  ghost.name = "ghost";
  EXPECT_NOT_FOUND(store_->images().SaveImageSource(ghost));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_sources"), "1");
  ImageSource dup;
  dup.name = "hub";
  EXPECT_FALSE(store_->images().SaveImageSource(dup).has_value());
}

TEST_F(ImagesTest, CatalogSyncs) {
  ImageSource s = source("hub");
  // The items go in as b, a and come back as a, b, so the listing is sorted and not in insertion
  // order.
  ASSERT_OK(
      store_->images().ReplaceImageCatalog(s.id, {item("lib/b", "1"), item("lib/a", "2")}, ""));
  EXPECT_EQ(catalog(s.id), (std::vector<std::string>{"lib/a:2", "lib/b:1"}));
  ASSERT_OK_AND_ASSIGN(ImageSource good, store_->images().GetImageSource(s.id));
  ASSERT_TRUE(good.last_sync_at.has_value());

  // A failed sync records its error and keeps the catalog and success time.
  ASSERT_OK(store_->images().ReplaceImageCatalog(s.id, {item("x", "y")}, "registry unreachable"));
  EXPECT_EQ(catalog(s.id), (std::vector<std::string>{"lib/a:2", "lib/b:1"}));
  ASSERT_OK_AND_ASSIGN(ImageSource failed, store_->images().GetImageSource(s.id));
  EXPECT_EQ(failed.last_sync_error, "registry unreachable");
  EXPECT_EQ(failed.last_sync_at, good.last_sync_at);
  EXPECT_EQ(toJSON(failed).as_object().at("last_sync_error"), "registry unreachable");

  // A catalog holding a pair twice rolls the whole replacement back.
  EXPECT_FALSE(
      store_->images().ReplaceImageCatalog(s.id, {item("d", "1"), item("d", "1")}, "").has_value());
  EXPECT_EQ(catalog(s.id), (std::vector<std::string>{"lib/a:2", "lib/b:1"}));

  // An empty list with no error is a good sync: it empties the catalog, clears the error left by
  // the failed one and moves the success time forward.
  ASSERT_OK(store_->images().ReplaceImageCatalog(s.id, {}, ""));
  EXPECT_TRUE(catalog(s.id).empty());
  ASSERT_OK_AND_ASSIGN(ImageSource cleared, store_->images().GetImageSource(s.id));
  EXPECT_EQ(cleared.last_sync_error, "");
  EXPECT_GT(*cleared.last_sync_at, *good.last_sync_at);

  // Saving the source keeps its sync fields; deleting it keeps its catalog.
  ASSERT_OK(store_->images().ReplaceImageCatalog(s.id, {item("keep", "1")}, ""));
  ImageSource edit = cleared;
  edit.username = "u";
  ASSERT_OK_AND_ASSIGN(ImageSource edited, store_->images().SaveImageSource(edit));
  EXPECT_TRUE(edited.last_sync_at.has_value());
  ASSERT_OK(store_->images().DeleteImageSource(s.id));
  EXPECT_NOT_FOUND(store_->images().DeleteImageSource(s.id));
  EXPECT_EQ(catalog(s.id), (std::vector<std::string>{"keep:1"}));

  // A sync that ends after its source was deleted writes nothing, good or not.
  EXPECT_NOT_FOUND(store_->images().ReplaceImageCatalog(s.id, {item("late", "1")}, ""));
  EXPECT_NOT_FOUND(store_->images().ReplaceImageCatalog(s.id, {}, "registry unreachable"));
  EXPECT_EQ(catalog(s.id), (std::vector<std::string>{"keep:1"}));
}

TEST_F(ImagesTest, SourcesListJustSyncedFirst) {
  ImageSource a = source("a");
  ImageSource b = source("b");
  // Syncing an empty catalog is enough to count as a sync, while b stays unsynced.
  ASSERT_OK(store_->images().ReplaceImageCatalog(a.id, {}, ""));
  ASSERT_OK_AND_ASSIGN(auto list, store_->images().ListImageSources());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a.id);
  EXPECT_EQ(list[1].id, b.id);
}

TEST_F(ImagesTest, ImageRecordsAreProjectScoped) {
  ImageRecord r;
  r.project_id = 3;
  r.name = "n";
  r.repository = "lib/n";
  r.tag = "1";
  ASSERT_OK_AND_ASSIGN(ImageRecord saved, store_->images().SaveImage(r));
  // No source was set on the record, so the key is absent until source_id is given a value below.
  EXPECT_FALSE(toJSON(saved).as_object().contains("source_id"));
  saved.source_id = 4;
  saved.tag = "2";
  ASSERT_OK_AND_ASSIGN(ImageRecord updated, store_->images().SaveImage(saved));
  EXPECT_EQ(updated.source_id, 4);
  EXPECT_EQ(toJSON(updated).as_object().at("source_id"), 4);

  // The id exists but belongs to project 3. Save and delete must match the project as well as the
  // id, and the tag still reading 2 shows that nothing was written.
  ImageRecord foreign = updated;
  foreign.project_id = 8;
  foreign.tag = "stolen";
  EXPECT_NOT_FOUND(store_->images().SaveImage(foreign));
  EXPECT_NOT_FOUND(store_->images().DeleteImage(8, updated.id));
  ASSERT_OK_AND_ASSIGN(ImageRecord still, store_->images().GetImage(3, updated.id));
  EXPECT_EQ(still.tag, "2");
  ASSERT_OK_AND_ASSIGN(auto list, store_->images().ListImages(3));
  // One row after two saves shows that saving with an id updates in place.
  EXPECT_EQ(list.size(), 1u);
  ASSERT_OK(store_->images().DeleteImage(3, updated.id));
  EXPECT_NOT_FOUND(store_->images().GetImage(3, updated.id));
}

TEST_F(ImagesTest, BuildDefaultsAndScope) {
  ImageBuild b;
  b.project_id = 3;
  b.name = "b";
  ASSERT_OK_AND_ASSIGN(ImageBuild saved, store_->images().SaveImageBuild(b));
  // The test sets neither status nor context_json, so these are the defaults of a new build.
  EXPECT_EQ(saved.status, "draft");
  EXPECT_EQ(saved.context_json, "{}");
  // Builds follow the same rule as image records: a known id under another project counts as not
  // found.
  ImageBuild foreign = saved;
  foreign.project_id = 8;
  EXPECT_NOT_FOUND(store_->images().SaveImageBuild(foreign));
  EXPECT_NOT_FOUND(store_->images().DeleteImageBuild(8, saved.id));
  saved.status = "ready";
  ASSERT_OK_AND_ASSIGN(ImageBuild updated, store_->images().SaveImageBuild(saved));
  EXPECT_EQ(updated.status, "ready");
  ASSERT_OK_AND_ASSIGN(auto list, store_->images().ListImageBuilds(3));
  EXPECT_EQ(list.size(), 1u);
  ASSERT_OK(store_->images().DeleteImageBuild(3, saved.id));
  EXPECT_NOT_FOUND(store_->images().GetImageBuild(3, saved.id));
}

}  // namespace
}  // namespace tarsen::store::testing
