// The replies of the subtree routes for odd path shapes: empty, undecodable
// and out-of-range ids, doubled and trailing slashes, escaped slashes,
// unknown and over-long sub-paths, and every method, each sent signed out,
// as a reader, as an administrator and as an administrator naming a project
// that does not exist. Which check answers first (session, role, id, method,
// project, record, sub-path) shows in the status, content type and body, so
// the table pins all three, byte for byte, against
// tests/api/fixtures/subtree_replies.txt.
//
// A deliberate change of these replies rewrites that file: run the test with
// TARSEN_WRITE_SUBTREE_REPLIES set to the file's path, then read the diff.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "api/frame.hpp"
#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {
namespace {

// One subtree: its prefix and the paths after it. "{copy}", "{tmpl}" and
// "{task}" stand for records the test creates, so that the checks after
// the record lookup are reached too.
struct Subtree {
  // Joined to each rest as it stands, with nothing put between them, so it has to end in a slash.
  std::string_view prefix;
  // Asked in addition to kCommonRests. A path must not occur twice for one prefix, here or across
  // the two lists: the repeat would be counted as asked but share its key with the first, and the
  // count check at the end of the test would fail.
  std::vector<std::string_view> rests;
};

// Shapes every subtree is asked about.
constexpr std::string_view kCommonRests[] = {
    "",       "/",           "//",   "7",     "7/",     "7//", "/7", "x",
    "%zz",    "%37",         "7%2F", "%2F7",  "-7",     "+7",  "7 ", "99999999999999999999",
    "7/nope", "7/nope/more", "nope", "nope/", "nope/x",
};

// Escapes show whether a route decodes the path, and how often: "7/%69mages" decodes to
// "7/images", "%6Eope/archive" to "nope/archive", and "%2520" to "%20" after one pass but to a
// space after two. "a%2Fb" next to "a/b" tells an escaped slash from a real one.
const std::vector<Subtree>& Subtrees() {
  static const std::vector<Subtree> subtrees = {
      {"/api/users/", {"1", "1/", "1/x", "99", "99/"}},
      {"/api/projects/",
       {"nope/archive", "nope/archive/", "nope/archive/x", "nope/restore", "nope/restore/x",
        "nope//", "no%2Fpe", "nope%2Farchive", "%6Eope/archive", "nope/%zz", "default/x",
        "default/"}},
      {"/api/dictionary-configs/", {"a/b", "a%2Fb", "/nope/", "a%zz", "%20"}},
      {"/api/system-scripts/",
       {"upload-installer-to-maintenance", "upload-installer-to-maintenance/",
        "/upload-installer-to-maintenance", "upload-installer-to-maintenance/x", "a%2Fb"}},
      {"/api/model-configs/",
       {"nope/default", "nope/api-key", "nope/default/x", "nope/api-key/", "nope/other", "nope/%zz",
        "%zz/default", "nope%2Fdefault"}},
      {"/api/image-sources/",
       {"7/images", "7/images/", "7/images/x", "7/sync", "7/sync/x", "7/other", "x/images",
        "7/%69mages"}},
      {"/api/image-copy-tasks/",
       {"{copy}/refresh", "{copy}/refresh/", "{copy}/refresh/x", "{copy}/other", "{copy}//",
        "/{copy}/refresh", "7/refresh", "x/refresh", "{copy}/", "{copy}"}},
      {"/api/images/", {"7/x", "7/x/y"}},
      {"/api/image-builds/", {"7/x", "7/x/y"}},
      {"/api/image-service/repositories/",
       {"7/disks", "7/disks/", "7/disks/x", "7/images", "7/install", "7/services",
        "7/advance-status", "7/terminal/ws", "7/terminal/ws/", "7/terminal/ws/x", "7/terminal",
        "7/terminal/x", "7/other", "x/disks", "7//disks"}},
      {"/api/model-templates/",
       {"{tmpl}", "{tmpl}/", "{tmpl}/quantizations", "{tmpl}/quantizations/",
        "{tmpl}/quantizations/5", "{tmpl}/quantizations/x", "{tmpl}/quantizations/5/x",
        "{tmpl}/quantizations//", "{tmpl}/other", "7/quantizations", "7/quantizations/5",
        "x/quantizations"}},
      {"/api/nodes/", {"10.0.0.1", "10.0.0.1/", "a%2Fb", "a/b", "%2520", "10.0.0.1%zz"}},
      {"/api/components/",
       {"x/activate", "/activate", "activate", "x/activate/", "x%2Factivate", "a/b/activate",
        "x/other", "%zz/activate", "x/activate/activate"}},
      {"/api/tasks/",
       {"{task}", "{task}/", "{task}/logs", "{task}/logs/", "{task}/logs/x", "{task}/other",
        "{task}/%zz", "7/stream", "7/logs", "x/logs"}},
  };
  return subtrees;
}

// With DELETE last, the other methods ask about a path before its record can be removed by that
// path's own DELETE.
constexpr std::string_view kMethods[] = {"GET", "PUT", "PATCH", "POST", "DELETE"};

// Ids and timestamps in a success vary from run to run; which handler
// answered shows in the body's shape.
std::string BodyShape(const testing::HttpResponse& r) {
  // Anything outside 2xx is kept whole, since the wording of a refusal is part of what is pinned.
  if (r.status < 200 || r.status >= 300) return r.body;
  Result<json::value> v = json::DecodeFirst(r.body);
  if (!v) return r.body;
  if (v->is_array()) return "[array]";
  if (!v->is_object()) return r.body;
  // Only the top-level names count: {"id":5,"name":"x"} becomes "{keys id name}". Values, nested
  // members and the length of an array are dropped, so a change in those goes unnoticed here.
  std::string keys = "{keys";
  for (const auto& kv : v->as_object()) {
    keys += ' ';
    keys += kv.key();
  }
  keys += '}';
  return keys;
}

// Keeps a reply on one line of the fixture, which is read back line by line. Backslashes are
// doubled so that a body holding a backslash and an "n" stays distinct from one holding a newline.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ReplyLine(const testing::HttpResponse& r) {
  std::string line = std::to_string(r.status);
  line += ' ';
  line += r.header("Content-Type");
  line += ' ';
  line += Escaped(BodyShape(r));
  return line;
}

// `from` must not be empty, because an empty text is found at every position and the loop would
// not end.
std::string Replace(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text, so a replacement that itself contains `from` is not
    // replaced again.
    at += to.size();
  }
  return text;
}

constexpr std::string_view kSeparator = " => ";

std::string FixturePath() {
  return std::string(TARSEN_SOURCE_DIR) + "/tests/api/fixtures/subtree_replies.txt";
}

// "who METHOD path" to the reply line.
std::map<std::string, std::string> ReadPinned(const std::string& path) {
  // A file that cannot be opened gives an empty map, which the test reports unless it is writing
  // the replies.
  std::map<std::string, std::string> pinned;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    // The first separator ends the key, so a body may contain " => " itself. A path ending in a
    // space survives too: in "/7  => 404" the match starts at the second space and the key keeps
    // the first.
    const size_t at = line.find(kSeparator);
    if (at == std::string::npos) continue;
    pinned.emplace(line.substr(0, at), line.substr(at + kSeparator.size()));
  }
  return pinned;
}

class SubtreeRepliesTest : public ApiServerTest {};

TEST_F(SubtreeRepliesTest, OddPathShapesKeepTheirReplies) {
  testing::HttpClient& admin = Admin();
  testing::HttpClient& viewer = Viewer();
  std::unique_ptr<testing::HttpClient> anonymous = Anonymous();
  Result<store::Project> project = store_->projects().GetProjectByUID(store::kDefaultProjectUID);
  ASSERT_TRUE(project) << project.error().text();

  store::Cluster configured;
  configured.name = cfg_.cluster_name;
  configured.project_id = project->id;
  ASSERT_TRUE(store_->clusters().SaveCluster(configured));
  store::ModelTemplate tmpl;
  tmpl.project_id = project->id;
  tmpl.name = "pinned";
  Result<store::ModelTemplate> saved_tmpl = store_->settings().SaveModelTemplate(tmpl);
  ASSERT_TRUE(saved_tmpl) << saved_tmpl.error().text();
  auto copy = store_->tasks().CreateTaskWithProjectAndCluster(project->id, std::nullopt,
                                                              "copy-image", "copy", "admin");
  ASSERT_TRUE(copy) << copy.error().text();
  auto task = store_->tasks().CreateTaskWithProjectAndCluster(project->id, std::nullopt,
                                                              "check-nodes", "x", "admin");
  ASSERT_TRUE(task) << task.error().text();
  // The ids are known only at run time, so they go into the request target while the pinned key
  // keeps the placeholder.
  const std::vector<std::pair<std::string_view, std::string>> records = {
      {"{copy}", std::to_string(copy->id)},
      {"{tmpl}", std::to_string(saved_tmpl->id)},
      {"{task}", std::to_string(task->id)},
  };

  struct Who {
    std::string_view name;
    testing::HttpClient* client;
    std::string_view project;
  };
  // An empty project sends no project header at all. With five methods and these four callers,
  // each path is asked 20 times.
  const Who whos[] = {
      {"anonymous", anonymous.get(), ""},
      {"viewer", &viewer, ""},
      {"admin", &admin, ""},
      {"admin@nope", &admin, "nope"},
  };

  // Being set is what selects writing, whatever the value.
  const char* write_to = std::getenv("TARSEN_WRITE_SUBTREE_REPLIES");
  const std::map<std::string, std::string> pinned = ReadPinned(FixturePath());
  // Stops here once, instead of reporting every single request as not pinned.
  if (!write_to) {
    ASSERT_FALSE(pinned.empty()) << "no replies pinned in " << FixturePath();
  }
  // Gathered in memory and saved after the last request, so a run that aborts midway leaves the
  // existing file as it was.
  std::ostringstream written;
  size_t asked = 0;
  for (const Subtree& subtree : Subtrees()) {
    std::vector<std::string_view> rests(std::begin(kCommonRests), std::end(kCommonRests));
    rests.insert(rests.end(), subtree.rests.begin(), subtree.rests.end());
    written << "# " << subtree.prefix << "\n";
    for (std::string_view rest : rests) {
      // With a copy task of id 12, "{copy}/refresh" is sent as "12/refresh" but recorded under
      // "{copy}/refresh", so the key is the same in every run.
      const std::string shown = std::string(subtree.prefix) + std::string(rest);
      std::string target = shown;
      for (const auto& [name, id] : records) target = Replace(target, name, id);
      // A space cannot travel in a request line.
      target = Replace(target, " ", "%20");
      for (std::string_view method : kMethods) {
        for (const Who& who : whos) {
          // The body is a lone opening brace, which is not a complete JSON document, so a handler
          // that decodes it meets a parse error. It goes out with every method, GET included.
          testing::HttpRequestSpec spec{
              std::string(method), target, "{", {{"Content-Type", "application/json"}}};
          if (!who.project.empty())
            spec.headers.emplace_back(std::string(kProjectHeader), who.project);
          Result<testing::HttpResponse> got = who.client->Do(spec);
          // Only a failed exchange aborts the test; any HTTP status is a result to compare.
          ASSERT_TRUE(got) << method << " " << target << ": " << got.error().text();
          const std::string key =
              std::string(who.name) + " " + std::string(method) + " " + Escaped(shown);
          const std::string line = ReplyLine(*got);
          written << key << kSeparator << line << "\n";
          ++asked;
          if (write_to) continue;
          auto want = pinned.find(key);
          if (want == pinned.end()) {
            // Does not stop the test, so one run lists every missing reply in the form the fixture
            // uses.
            ADD_FAILURE() << "not pinned: " << key << kSeparator << line;
            continue;
          }
          EXPECT_EQ(line, want->second) << key;
        }
      }
    }
  }
  if (write_to) {
    std::ofstream out(write_to);
    out << "# Written by subtree_replies_test.cpp: who METHOD path => status "
           "content-type body\n"
        << written.str();
    ASSERT_TRUE(out.good()) << write_to;
    // Leaves the test here, so a run that wrote the file is reported as skipped rather than
    // passed, and the count below is not compared.
    GTEST_SKIP() << "wrote " << asked << " replies to " << write_to;
  }
  // Each key asked was looked up above, so what remains to detect is a pinned line whose path,
  // method or caller has since been dropped from the tables.
  EXPECT_EQ(asked, pinned.size()) << "pinned replies no case asks for";
}

}  // namespace
}  // namespace tarsen::api
