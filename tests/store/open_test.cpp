// Opening a database: the type and name rules, the fresh schema, and what a
// second open may change.
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store_fixture.hpp"

namespace tarsen::store::testing {
namespace {

// Each store that opens is closed before the next type is tried, so the later cases meet a
// database file that already exists. An empty type opens as sqlite does, and "  SQLite " shows
// that outer spaces and letter case are ignored.
TEST(OpenDatabaseTest, TypeRules) {
  tarsen::testing::TempDir dir;
  struct Case {
    std::string type;
    bool ok;
  };
  const Case cases[] = {{"", true}, {"sqlite", true}, {"  SQLite ", true}, {"postgres", false}};
  for (const auto& c : cases) {
    auto s = OpenDatabase(c.type, dir.file("t.db"), "");
    EXPECT_EQ(s.has_value(), c.ok) << "type " << c.type;
    if (s) {
      ASSERT_TRUE((*s)->Close().has_value());
    }
  }
  // The message quotes the type as the caller gave it, with its leading space and capital, and not
  // the trimmed form used for matching.
  auto bad = OpenDatabase(" Postgres", dir.file("t.db"), "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "unsupported database type \" Postgres\": only sqlite is available in this build");
  // Quoted as %q quotes: a no-break space inside the type shows escaped.
  auto spaced = OpenDatabase("my\u00a0sql", dir.file("t.db"), "");
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error().message,
            "unsupported database type \"my\\u00a0sql\": only sqlite is available in this build");
}

TEST(OpenDatabaseTest, NameRules) {
  // Both names are blank once trimmed, so there is nothing to open and the call must return an
  // error.
  auto none = OpenDatabase("sqlite", "  ", " ");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "sqlite database dsn or sqlite_path is required");

  tarsen::testing::TempDir dir;
  // The SQLite path stands in for a blank DSN.
  auto s = OpenDatabase("sqlite", "", fmt::format(" {} ", dir.file("fallback.db")));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // The path went in with a space on either side. Finding the file under the bare name shows that
  // the spaces were trimmed and did not become part of the file name.
  EXPECT_TRUE(std::filesystem::exists(dir.file("fallback.db")));

  auto mem = OpenDatabase("sqlite", ":memory:", "");
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  ASSERT_OK_AND_ASSIGN(Project p, (*mem)->projects().DefaultProject());
  EXPECT_EQ(p.uid, "default");
}

TEST(OpenDatabaseTest, ParentDirectoryRule) {
  struct Case {
    std::string dsn;
    bool create;
  };
  // A parent is wanted only when the name has a real directory part: "./plain.db" lands in the
  // working directory just as "plain.db" does, and the two in-memory names have no file at all.
  const Case cases[] = {{":memory:", false},       {"file:x.db?mode=memory", false},
                        {"plain.db", false},       {"./plain.db", false},
                        {"/var/lib/t/x.db", true}, {"a/b.db", true}};
  for (const auto& c : cases) EXPECT_EQ(shouldCreateParentDir(c.dsn), c.create) << c.dsn;

  tarsen::testing::TempDir dir;
  // Neither "one" nor "one/two" exists yet, so the open has to create two levels, and the loop
  // checks the mode of both.
  std::string path = dir.path() + "/one/two/x.db";
  auto s = OpenDatabase("sqlite", path, "");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  for (const std::string& d : {dir.path() + "/one", dir.path() + "/one/two"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
  }
}

using FreshDatabaseTest = StoreTest;

TEST_F(FreshDatabaseTest, HoldsTheWholeSchema) {
  RawDb raw(path());
  // The name filters leave out what SQLite creates for itself, such as sqlite_sequence and the
  // automatic indexes behind UNIQUE columns. The counts are exact, so a schema change has to
  // change them here too.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                       "'sqlite_%'"),
            "19");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE "
                       "'idx_%'"),
            "8");
  // WAL mode is recorded in the database file, which is why a second, raw connection can see it.
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.scalar("SELECT schema_version || '/' || data_version FROM database_meta"), "2/5");
  // The one column that only the added-columns step creates stands last.
  auto cols = raw.query("PRAGMA table_info(image_repositories)");
  ASSERT_EQ(cols.size(), 27u);
  // Field 1 of a table_info row is the column's name.
  EXPECT_EQ(cols.back()[1], "sudo_password_encrypted");
  EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.scalar("SELECT uid || '|' || name || '|' || status FROM projects"),
            "default|Default Project|active");
}

TEST_F(FreshDatabaseTest, StoredTimesUseTheTextForm) {
  ASSERT_OK_AND_ASSIGN(Project p, store_->projects().CreateProject("a", "A", ""));
  std::string text = scalar("SELECT created_at FROM projects WHERE uid='a'");
  EXPECT_TRUE(text.ends_with(" +0000 UTC")) << text;
  ASSERT_OK_AND_ASSIGN(Project again, store_->projects().GetProjectByUID("a"));
  EXPECT_EQ(again.created_at, p.created_at);  // nanoseconds included
}

TEST_F(FreshDatabaseTest, UnreadableStoredTimeFailsOnlyThatRead) {
  ASSERT_OK(store_->projects().CreateProject("a", "A", ""));
  // The store would not write such a text itself, so the raw connection puts it there.
  RawDb(path()).exec("UPDATE projects SET updated_at='yesterday' WHERE uid='a'");
  auto bad = store_->projects().GetProjectByUID("a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("updated_at"), std::string::npos) << bad.error().message;
  // A list has to read the damaged row too, so it fails as a whole, while the lookup of "default"
  // never touches that row.
  EXPECT_FALSE(store_->projects().ListProjects(true).has_value());
  EXPECT_TRUE(store_->projects().GetProjectByUID("default").has_value());
}

TEST_F(FreshDatabaseTest, HandWrittenTimesAreRead) {
  RawDb(path()).exec(
      "INSERT INTO projects (uid, name, created_at, updated_at) VALUES "
      "('d', 'D', '2024-03-01', '2024-03-01T10:20:30.5+02:00')");
  ASSERT_OK_AND_ASSIGN(Project p, store_->projects().GetProjectByUID("d"));
  // A bare date reads as midnight UTC. The second time is moved to UTC: 10:20:30.5 at +02:00
  // becomes 08:20:30.5Z, with the fraction kept.
  EXPECT_EQ(FormatRFC3339(p.created_at), "2024-03-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(p.updated_at), "2024-03-01T08:20:30.5Z");
}

TEST_F(FreshDatabaseTest, EveryStatementIsParameterised) {
  // Pasted into an INSERT, this text would close the literal and run a second statement. Reading
  // it back unchanged shows that it travelled as a value.
  const std::string hostile = "x'); DROP TABLE projects; --";
  ASSERT_OK(store_->projects().CreateProject(hostile, hostile, hostile));
  ASSERT_OK_AND_ASSIGN(Project p, store_->projects().GetProjectByUID(hostile));
  EXPECT_EQ(p.name, hostile);
  EXPECT_NOT_FOUND(store_->clusters().GetClusterInProject(p.id, "' OR 1=1 --"));
}

TEST_F(FreshDatabaseTest, ClosedStoreFailsCleanly) {
  ASSERT_OK(store_->Close());
  EXPECT_FALSE(store_->projects().GetProjectByUID("default").has_value());
}

}  // namespace
}  // namespace tarsen::store::testing
