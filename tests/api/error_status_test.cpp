// The one mapping from an error's kind to its HTTP status; the errors whose
// kind is set where they arise so that the mapping answers them as the routes
// always have; and the save routes that keep a status of their own.
#include "api/error_status.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "api/image_repositories.hpp"
#include "api/server.hpp"
#include "cluster/maintenance.hpp"
#include "images/image_copy_meta.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/tasks.hpp"
#include "support/recording_writer.hpp"

namespace tarsen::api {
namespace {

TEST(ErrorStatusTest, EachKindAnswersTheStatusItsCallerActsOn) {
  struct Case {
    ErrorKind kind;
    int status;
  };
  // Every kind, in declaration order: a kind added without a row here fails
  // the count below.
  constexpr Case kCases[] = {
      {ErrorKind::other, 500},
      {ErrorKind::not_found, 404},
      {ErrorKind::busy, 409},
      {ErrorKind::invalid, 400},
      {ErrorKind::failed_precondition, 400},
      {ErrorKind::conflict, 409},
      {ErrorKind::deadline, 504},
      {ErrorKind::closed, 503},
      {ErrorKind::unauthenticated, 401},
      {ErrorKind::forbidden, 403},
      {ErrorKind::program_not_found, 500},
      {ErrorKind::unavailable, 500},
  };
  static_assert(std::size(kCases) == static_cast<size_t>(ErrorKind::unavailable) + 1);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    EXPECT_EQ(static_cast<size_t>(c.kind), i) << "row " << i << " is out of order";
    EXPECT_EQ(httpStatusFor(c.kind), c.status) << "kind " << i;
    // Wrapping keeps the kind, so a wrapped error answers the same.
    const Error wrapped = wrap("load cluster", Error{"cause", c.kind});
    EXPECT_EQ(httpStatusFor(wrapped), c.status) << "kind " << i;
  }
}

TEST(ErrorStatusTest, WriteErrorAnswersTheMappedStatusWithTheText) {
  struct Case {
    Error err;
    int status;
  };
  const Case cases[] = {
      {Error{"not found", ErrorKind::not_found}, 404},
      {Error{"another task is running", ErrorKind::busy}, 409},
      {Error{"disk I/O error (10)"}, 500},
  };
  for (const Case& c : cases) {
    testing::RecordingWriter w;
    writeError(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.err.message;
    EXPECT_EQ(w.body, "{\"error\":\"" + c.err.message + "\"}\n");
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  }
}

// Errors whose kind their source sets for the caller: each is answered 400
// through the mapping, where its cause alone (a missing row, a database or
// cipher failure) would map to 404 or 500.
class ErrorKindAtSourceTest : public ApiServerTest {
 protected:
  static store::Cluster withMaintenance(std::string json) {
    store::Cluster c;
    c.maintenance_json = std::move(json);
    return c;
  }
};

TEST_F(ErrorKindAtSourceTest, EveryMaintenanceFailureIsAFailedPrecondition) {
  struct Case {
    const char* maintenance_json;
    const char* message;  // empty: the decoder's or the cipher's own text
  };
  const Case cases[] = {
      {"", "maintenance node is not configured"},
      {R"({"host":" "})", "maintenance node is not configured"},
      {"{bad", ""},
      {R"({"host":"h","ssh":{"password":"v1:xx"}})", ""},
      {R"({"host":"h","ssh":{"sudo_password":"v1:xx"}})", ""},
  };
  for (const Case& c : cases) {
    auto m = cluster::maintenanceFromCluster(api_->secrets(), withMaintenance(c.maintenance_json));
    ASSERT_FALSE(m.has_value()) << c.maintenance_json;
    EXPECT_EQ(m.error().kind, ErrorKind::failed_precondition) << c.maintenance_json;
    EXPECT_EQ(httpStatusFor(m.error()), 400) << c.maintenance_json;
    if (*c.message != '\0') {
      EXPECT_EQ(m.error().message, c.message) << c.maintenance_json;
    }
  }
}

TEST_F(ErrorKindAtSourceTest, RepositoryTargetFailuresAreFailedPreconditions) {
  store::Cluster ready;
  ready.name = "c1";
  ready.status = "ready";
  auto saved = store_->clusters().SaveCluster(ready);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  struct Case {
    int64_t cluster_id;
    const char* message;
  };
  const Case cases[] = {
      {0, "cluster_id is required"},
      {saved->id + 100, "not found"},  // the store's not_found, answered 400
      {saved->id, "maintenance node is not configured"},
  };
  for (const Case& c : cases) {
    store::ImageRepository rec;
    rec.cluster_id = c.cluster_id;
    rec.use_maintenance_host = true;
    auto t =
        imageServiceTargetFromRepository(api_->store(), api_->secrets(), saved->project_id, rec);
    ASSERT_FALSE(t.has_value()) << c.message;
    EXPECT_EQ(t.error().message, c.message);
    EXPECT_EQ(t.error().kind, ErrorKind::failed_precondition) << c.message;
    EXPECT_EQ(httpStatusFor(t.error()), 400) << c.message;
  }
}

TEST(ErrorKindAtSourceMetaTest, UndecodableCopyTaskMetaIsInvalid) {
  const std::string marker(images::kImageCopyMetaMarker);
  const std::string commands[] = {
      "ssh maint 'start'",                                   // no marker
      marker + "!!!",                                        // not Base64
      marker + "e30",                                        // {}: neither id nor directory
      images::encodeImageCopyTaskMeta({0, "/d", "a", "b"}),  // no target repository
  };
  for (const std::string& command : commands) {
    store::Task t;
    t.command_redacted = command;
    auto meta = images::decodeImageCopyTaskMeta(t);
    ASSERT_FALSE(meta.has_value()) << command;
    EXPECT_EQ(meta.error().kind, ErrorKind::invalid) << command << ": " << meta.error().message;
    EXPECT_EQ(httpStatusFor(meta.error()), 400) << command;
  }
}

// Routes that answer every failure a store save passes through with one
// status of their own, whatever its kind: the mapping would answer these 404
// (a missing row) or 500 (a constraint), so each site keeps its status.
TEST_F(ErrorKindAtSourceTest, SavesKeepTheirOwnStatusForEveryStoreRefusal) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;  // the start of the error text
  };
  const Case cases[] = {
      {"POST", "/api/projects", R"({"uid":"p1","name":"P1"})", 201, ""},
      {"POST", "/api/projects", R"({"uid":"p1","name":"P1"})", 400, "UNIQUE constraint failed"},
      {"DELETE", "/api/projects/nope", "", 400, "not found"},
      {"POST", "/api/projects/nope/archive", "", 400, "not found"},
      {"PATCH", "/api/images/99999", R"({"name":"n","repository":"r"})", 400, "not found"},
      {"PUT", "/api/system-scripts/zz-missing", R"({"content":"echo"})", 404, "not found"},
  };
  for (const Case& c : cases) {
    auto r = Admin().Do({c.method, c.path, c.body, {{"Content-Type", "application/json"}}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
    if (*c.error != '\0') {
      EXPECT_TRUE(r->body.starts_with(std::string("{\"error\":\"") + c.error))
          << c.method << " " << c.path << ": " << r->body;
    }
  }
}

}  // namespace
}  // namespace tarsen::api
