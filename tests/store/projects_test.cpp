/*
 * Exercises the store's project and user operations, which are both reached through projects().
 * The tests start from a database that already holds the default project, so the expected lists
 * include it. Most writes are judged by reading the row back afterwards, because a successful
 * return alone does not show which fields moved. Refusals arrive as error values, and a missing
 * row is told apart from other failures. Where a test needs a state the store refuses to produce,
 * it writes through a raw connection to the same file.
 */
#include "store/projects.hpp"
#include "store_fixture.hpp"

#include <boost/json/value.hpp>

namespace tarsen::store::testing {
namespace {

using ProjectsTest = StoreTest;

// Keeps the list's order, so one comparison checks both which projects came back and in what
// order.
std::vector<std::string> uids(const std::vector<Project>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.uid);
  return out;
}

TEST_F(ProjectsTest, ListOrderAndDeletedFilter) {
  ASSERT_OK(store_->projects().CreateProject("b", "B", ""));
  ASSERT_OK(store_->projects().CreateProject("a", "A", ""));
  ASSERT_OK(store_->projects().UpdateProject("a", "A2", "updated last"));
  ASSERT_OK_AND_ASSIGN(auto all, store_->projects().ListProjects(true));
  // The default project leads although it is the oldest row and was not touched since. "a" stands
  // before "b", having been both created and updated after it.
  EXPECT_EQ(uids(all), (std::vector<std::string>{"default", "a", "b"}));
  // Deleting keeps the row: it gets status "archived" and a deleted_at, drops out of
  // ListProjects(false), and can still be read by uid.
  ASSERT_OK(store_->projects().DeleteProject("b"));
  ASSERT_OK_AND_ASSIGN(auto live, store_->projects().ListProjects(false));
  EXPECT_EQ(uids(live), (std::vector<std::string>{"default", "a"}));
  ASSERT_OK_AND_ASSIGN(Project b,
                       store_->projects().GetProjectByUID("b"));  // deleted ones still read
  EXPECT_EQ(b.status, "archived");
  EXPECT_TRUE(b.deleted_at.has_value());
}

TEST_F(ProjectsTest, LifecycleRules) {
  ASSERT_OK(store_->projects().CreateProject("p", "P", ""));
  ASSERT_OK(store_->projects().ArchiveProject("p"));
  // An archived project can still be edited, and the edit does not make it active again.
  ASSERT_OK_AND_ASSIGN(Project updated, store_->projects().UpdateProject("p", "P2", "d"));
  EXPECT_EQ(updated.name, "P2");
  EXPECT_EQ(updated.status, "archived");

  ASSERT_OK(store_->projects().DeleteProject("p"));
  // This copy is taken before the second delete so that the two deletion times can be compared.
  ASSERT_OK_AND_ASSIGN(Project first, store_->projects().GetProjectByUID("p"));
  ASSERT_OK(store_->projects().DeleteProject("p"));  // again: succeeds and moves deleted_at
  ASSERT_OK_AND_ASSIGN(Project second, store_->projects().GetProjectByUID("p"));
  EXPECT_GT(*second.deleted_at, *first.deleted_at);
  // Until it is restored, a deleted project counts as not found for updates and archiving, though
  // GetProjectByUID still returns it.
  EXPECT_NOT_FOUND(store_->projects().UpdateProject("p", "x", ""));
  EXPECT_NOT_FOUND(store_->projects().ArchiveProject("p"));

  // The project was archived before it was deleted, yet restoring makes it active; the earlier
  // status does not come back.
  ASSERT_OK(store_->projects().RestoreProject("p"));
  ASSERT_OK_AND_ASSIGN(Project restored, store_->projects().GetProjectByUID("p"));
  EXPECT_EQ(restored.status, "active");
  EXPECT_FALSE(restored.deleted_at.has_value());
  ASSERT_OK(store_->projects().RestoreProject("p"));  // an active project: only updated_at moves
  ASSERT_OK_AND_ASSIGN(Project again, store_->projects().GetProjectByUID("p"));
  EXPECT_EQ(again.status, "active");
  EXPECT_FALSE(again.deleted_at.has_value());
  EXPECT_EQ(again.name, restored.name);
  EXPECT_EQ(again.description, restored.description);
  EXPECT_EQ(again.created_at, restored.created_at);
  // Two clock readings may be equal, so this only rules out a time that moves backwards.
  EXPECT_GE(again.updated_at, restored.updated_at);
  EXPECT_NOT_FOUND(store_->projects().RestoreProject("nope"));
  EXPECT_NOT_FOUND(store_->projects().DeleteProject("nope"));
}

TEST_F(ProjectsTest, DefaultProjectIsProtectedByExactUID) {
  auto archive = store_->projects().ArchiveProject("default");
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().message, "default project cannot be archived");
  auto del = store_->projects().DeleteProject("default");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().message, "default project cannot be deleted");
  // No row has this uid yet, so the answer is "not found" and not the protection error. Once
  // created, "Default" can be archived like another project, because the guard compares the exact
  // text.
  EXPECT_NOT_FOUND(store_->projects().ArchiveProject("Default"));
  ASSERT_OK(store_->projects().CreateProject("Default", "capital", ""));
  ASSERT_OK(store_->projects().ArchiveProject("Default"));
}

TEST_F(ProjectsTest, ProjectIDOrDefault) {
  // A positive id comes back as given, even though this test created no project 42; the call does
  // not vouch that the project exists. Zero and negative ids become the default project's id.
  ASSERT_OK_AND_ASSIGN(int64_t kept, store_->projects().ProjectIDOrDefault(42));
  EXPECT_EQ(kept, 42);
  for (int64_t id : {0, -5}) {
    ASSERT_OK_AND_ASSIGN(int64_t def, store_->projects().ProjectIDOrDefault(id));
    EXPECT_EQ(def, defaultProjectID()) << id;
  }
  // A vanished default row is recreated.
  RawDb(path()).exec("DELETE FROM projects WHERE uid='default'");
  // The row was removed over a raw connection because DeleteProject refuses this uid.
  ASSERT_OK_AND_ASSIGN(Project again, store_->projects().DefaultProject());
  EXPECT_EQ(again.name, "Default Project");
}

TEST_F(ProjectsTest, DuplicateUIDIsTheEngineError) {
  auto dup = store_->projects().CreateProject("default", "again", "");
  ASSERT_FALSE(dup.has_value());
  // SQLite's own constraint text reaches the caller. Searching for a part of it leaves room for
  // words around it.
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed: projects.uid"), std::string::npos)
      << dup.error().message;
}

TEST_F(ProjectsTest, Users) {
  ASSERT_OK_AND_ASSIGN(int64_t none, store_->projects().CountUsers());
  EXPECT_EQ(none, 0);
  ASSERT_OK_AND_ASSIGN(User admin, store_->projects().CreateUser("admin", "hash-a", "Admin"));
  ASSERT_OK(store_->projects().CreateUser("viewer", "hash-v", "View"));
  // Usernames match by exact case, so "Admin" does not find "admin".
  EXPECT_NOT_FOUND(store_->projects().GetUserByUsername("Admin"));
  ASSERT_OK_AND_ASSIGN(User read, store_->projects().GetUserByUsername("admin"));
  EXPECT_EQ(read.password_hash, "hash-a");
  EXPECT_FALSE(store_->projects().CreateUser("admin", "h", "View").has_value());
  // Roles are a fixed set matched by exact case: "Owner" is refused here, and "admin" below, while
  // "Admin" is accepted.
  EXPECT_FALSE(store_->projects().CreateUser("root", "h", "Owner").has_value());
  EXPECT_FALSE(store_->projects().UpdateUserRole(admin.id, "admin").has_value());

  ASSERT_OK(store_->projects().UpdateUserRole(admin.id, "View"));
  ASSERT_OK(store_->projects().DisableUser(admin.id));
  // Unlike the project calls, changing a user that does not exist succeeds and does nothing. A
  // caller who needs to know must look the user up.
  ASSERT_OK(store_->projects().DisableUser(999));
  ASSERT_OK(store_->projects().UpdateUserRole(999, "Admin"));
  ASSERT_OK_AND_ASSIGN(User changed, store_->projects().GetUserByID(admin.id));
  EXPECT_EQ(changed.role, "View");
  ASSERT_TRUE(changed.disabled_at.has_value());
  EXPECT_NOT_FOUND(store_->projects().GetUserByID(999));

  ASSERT_OK_AND_ASSIGN(auto users, store_->projects().ListUsers());
  // The disabled user is still listed and counted, and the refused creations left no row behind.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].username, "admin");
  ASSERT_OK_AND_ASSIGN(int64_t two, store_->projects().CountUsers());
  EXPECT_EQ(two, 2);

  auto json = toJSON(changed).as_object();
  EXPECT_FALSE(json.contains("password_hash"));
  EXPECT_TRUE(json.contains("disabled_at"));
  // "read" was fetched before the user was disabled, so its deleted-or-not state is the old one:
  // the key is left out when the time is unset.
  EXPECT_FALSE(toJSON(read).as_object().contains("disabled_at"));
}

}  // namespace
}  // namespace tarsen::store::testing
