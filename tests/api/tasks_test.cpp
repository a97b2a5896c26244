#include "api/tasks.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/reply_coding.hpp"
#include "api/server.hpp"
#include "api/view_caches.hpp"
#include "images/image_copy_meta.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/json_write.hpp"
#include "runner/runner.hpp"
#include "security/password.hpp"
#include "store/projects.hpp"
#include "store/sqlite.hpp"
#include "store/tasks.hpp"
#include "support/gunzip.hpp"
#include "support/http_client.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

namespace tarsen::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

store::TaskLog Line(std::string stream, std::string text, int64_t seq = 1) {
  store::TaskLog l;
  l.seq = seq;
  l.stream = std::move(stream);
  l.line = std::move(text);
  return l;
}

TEST(NormalizeTaskLogLineTest, OlderReleaseFormsAndTrimming) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  plain line \t", "plain line"},
      {"==> 阶段 1/2: prep 开始", "==> Step 1/2: prep started"},
      {"<== 阶段 2/2: run 完成", "<== Step 2/2: run completed"},
      {"阶段 1/1: x 失败: exit code 2: boom", "Step 1/1: x failed: exit code 2: boom"},
      {"阶段 1/1: x 失败: 任务执行超时或被取消: context deadline exceeded",
       "Step 1/1: x failed: task timed out or was canceled: context deadline exceeded"},
      {"本地可执行文件 \"brandle\" 不存在，请安装后重试",
       "local executable \"brandle\" was not found; install it and retry"},
      // Nothing between the prefix and the word: not the legacy form.
      {"本地可执行文件  不存在", "本地可执行文件  不存在"},
      // Prefix and suffix overlap: left as it is.
      {"==> 阶段 开始", "==> 阶段 开始"},
      {"Step 1/1: x started", "Step 1/1: x started"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTaskLogLine(c.in), c.want) << c.in;
}

TEST(TaskLogSummaryTest, LastLineOfEachKindWins) {
  auto failed = taskLogSummary({
      Line("system", "==> Step 1/2: a started"),
      Line("system", "<== Step 1/2: a completed"),
      Line("stdout", "ERROR: from the tool"),
      Line("system", "==> Step 2/2: b started"),
      Line("error", "Step 2/2: b failed: exit code 1"),
      Line("stdout", "   "),
  });
  EXPECT_EQ(failed.phase, "Step 2/2: b failed: exit code 1");
  EXPECT_EQ(failed.error_message, "Step 2/2: b failed: exit code 1");

  auto running = taskLogSummary({Line("system", "==> 阶段 1/1: a 开始"), Line("stdout", "x")});
  EXPECT_EQ(running.phase, "==> Step 1/1: a started");
  EXPECT_EQ(running.error_message, "");
}

TEST(ImageCopyMetaTest, RoundTripStripAndDamage) {
  images::imageCopyTaskMeta meta{7, "/tmp/tarsen-copy-1", "reg.example/app:1",
                                 "10.0.0.7:8090/library/app:1"};
  std::string line = images::encodeImageCopyTaskMeta(meta);
  ASSERT_TRUE(line.starts_with(images::kImageCopyMetaMarker));
  EXPECT_EQ(line.find('='), images::kImageCopyMetaMarker.size() - 1);  // unpadded

  store::Task t;
  t.type = "copy-image";
  t.command_redacted = line + "\r\nssh maint 'start'";
  auto back = images::decodeImageCopyTaskMeta(t);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->target_repository_id, 7);
  EXPECT_EQ(back->remote_task_dir, "/tmp/tarsen-copy-1");
  EXPECT_EQ(back->source_image, "reg.example/app:1");
  EXPECT_EQ(back->target_image, "10.0.0.7:8090/library/app:1");
  EXPECT_EQ(images::stripImageCopyTaskMeta(t.command_redacted), "ssh maint 'start'");
  EXPECT_EQ(images::stripImageCopyTaskMeta("a\r\nb"), "a\r\nb");  // no marker: unchanged
  EXPECT_EQ(images::stripImageCopyTaskMeta(" x\n  " + line + "\n y \n"), "x\n y");

  t.command_redacted = "ssh maint";
  EXPECT_EQ(images::decodeImageCopyTaskMeta(t).error().message, "copy task metadata is missing");
  t.command_redacted = line.substr(0, line.size() - 6) + " rest";  // cut short
  auto cut = images::decodeImageCopyTaskMeta(t);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().message.empty());
  t.command_redacted = images::encodeImageCopyTaskMeta({0, "/d", "a", "b"});
  EXPECT_EQ(images::decodeImageCopyTaskMeta(t).error().message, "copy task metadata is invalid");
  t.command_redacted = images::encodeImageCopyTaskMeta({3, "  ", "a", "b"});
  EXPECT_EQ(images::decodeImageCopyTaskMeta(t).error().message, "copy task metadata is invalid");
}

// A parsed server-sent event stream.
struct Events {
  std::vector<json::value> data;
  int pings = 0;
  std::string pending;

  void Feed(std::string_view bytes) {
    pending.append(bytes);
    for (;;) {
      size_t end = pending.find("\n\n");
      if (end == std::string::npos) return;
      std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (event == ": ping") {
        ++pings;
      } else if (event.starts_with("data: ")) {
        auto v = json::DecodeFirst(event.substr(6));
        EXPECT_TRUE(v) << event;
        if (v) data.push_back(*v);
      } else {
        ADD_FAILURE() << "unexpected event: " << event;
      }
    }
  }
};

// The API on a loopback port in this process, over a fresh database, with a
// signed-in administrator.
class TasksApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::OpenDatabase("sqlite", "", dir_.file("api.db"));
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    runner_ = std::make_unique<runner::Runner>(*store_, Duration::zero());
    config::Config cfg;
    cfg.data_dir = dir_.path();
    api_ = std::make_unique<Server>(*store_, runner_.get(), fellwick::Client{}, cfg);
    if (ping_every_) api_->setStreamPingInterval(*ping_every_);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    // Counts the streams being served, so a test sees when one has ended.
    o.handler = [this, h = api_->Handler()](ResponseWriter& w, const Request& r) {
      const bool stream = r.path.ends_with("/stream");
      if (stream) ++open_streams_;
      h(w, r);
      if (stream) --open_streams_;
    };
    http_ = std::make_unique<http::Server>(std::move(o));
    ASSERT_TRUE(http_->Listen());
    serving_ = std::thread([this] { (void)http_->Serve(); });

    auto hash = security::HashPassword("pw-123456");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(store_->projects().CreateUser("admin", *hash, "Admin"));
    client_ = NewClient();
    auto login = client_->Post("/api/auth/login", R"({"username":"admin","password":"pw-123456"})");
    ASSERT_TRUE(login && login->status == 200) << (login ? login->body : login.error().message);
    auto def = store_->projects().DefaultProject();
    ASSERT_TRUE(def);
    default_project_ = def->id;
  }

  void TearDown() override {
    if (runner_) {
      runner_->WaitIdle();
      runner_->CloseSubscriptions();
    }
    client_.reset();
    if (http_) (void)http_->Shutdown(Clock::now() + 5s);
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<testing::HttpClient> NewClient() {
    auto c = std::make_unique<testing::HttpClient>(http_->Port());
    if (client_) c->cookies() = client_->cookies();
    return c;
  }

  json::value GetJSON(const std::string& target, int want_status = 200) {
    auto r = client_->Get(target);
    EXPECT_TRUE(r) << target;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, want_status) << target << ": " << r->body;
    auto v = json::DecodeFirst(r->body);
    EXPECT_TRUE(v) << r->body;
    return v ? *v : json::value(nullptr);
  }

  int64_t MakeTask(int64_t project, std::string type, std::string command,
                   std::vector<std::pair<std::string, std::string>> lines,
                   std::optional<std::pair<std::string, int>> finish = std::nullopt) {
    auto t = store_->tasks().CreateTaskWithProjectAndCluster(project, std::nullopt, type, command,
                                                             "admin");
    EXPECT_TRUE(t);
    for (const auto& [stream, line] : lines)
      EXPECT_TRUE(store_->tasks().AddTaskLog(t->id, stream, line));
    if (finish) {
      EXPECT_TRUE(store_->tasks().FinishTask(t->id, finish->first, finish->second));
    }
    return t->id;
  }

  // Reads the stream until `until` says it has enough or the limit passes.
  template <class Pred>
  void ReadStream(testing::HttpClient& c, Events& ev, Pred until,
                  std::chrono::milliseconds limit = 10s) {
    // A piece may take as long as the time left (the server may be reading
    // back lines it missed); a read that times out closes the connection.
    auto end = Clock::now() + limit;
    while (!until()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return;
      auto piece = c.ReadBodySome(left);
      if (!piece || piece->empty()) return;
      ev.Feed(*piece);
    }
  }

  // Starts a one-step task (type and step named `name`) whose step runs
  // `script` with sh; its id, 0 when the start failed.
  int64_t StartScript(const std::string& name, const std::string& script) {
    runner::Step step;
    step.name = name;
    step.args = {"sh", "-c", script};
    step.redacted = name;
    auto task = runner_->StartForProjectCluster(name, 0, std::nullopt, "admin", {step});
    EXPECT_TRUE(task) << (task ? "" : task.error().message);
    return task ? task->id : 0;
  }

  // Opens the task's event stream on a new client.
  std::unique_ptr<testing::HttpClient> OpenStream(int64_t id) {
    auto c = NewClient();
    auto head = c->Open({"GET", "/api/tasks/" + std::to_string(id) + "/stream", "", {}});
    EXPECT_TRUE(head) << (head ? "" : head.error().message);
    return c;
  }

  // True when the last event is the completion line of the one step `name`.
  static bool EndsWithCompletion(const Events& ev, const std::string& name) {
    return !ev.data.empty() && ev.data.back().as_object().at("line").as_string() ==
                                   "<== Step 1/1: " + name + " completed";
  }

  testing::TempDir dir_;
  std::optional<std::chrono::milliseconds> ping_every_;  // set before SetUp
  std::atomic<int> open_streams_{0};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<runner::Runner> runner_;
  std::unique_ptr<Server> api_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
  std::unique_ptr<testing::HttpClient> client_;
  int64_t default_project_ = 0;
};

TEST_F(TasksApiTest, ListShowsPhaseAndErrorMessage) {
  int64_t failed = MakeTask(
      0, "check-nodes", "[1/1 a] x",
      {{"system", "==> Step 1/1: a started"}, {"error", "Step 1/1: a failed: exit code 2: boom"}},
      std::make_pair("failed", 2));
  int64_t running = MakeTask(0, "install", "[1/2 a] y",
                             {{"system", "  ==> 阶段 1/2: a 开始"}, {"stdout", "working"}});
  json::value list = GetJSON("/api/tasks");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 2u);
  const auto& newest = list.as_array()[0].as_object();
  const auto& older = list.as_array()[1].as_object();
  EXPECT_EQ(newest.at("id").as_int64(), running);
  EXPECT_EQ(newest.at("phase").as_string(), "==> Step 1/2: a started");
  EXPECT_FALSE(newest.contains("error_message"));
  EXPECT_FALSE(newest.contains("exit_code"));
  EXPECT_FALSE(newest.contains("finished_at"));
  EXPECT_EQ(older.at("id").as_int64(), failed);
  EXPECT_EQ(older.at("phase").as_string(), "Step 1/1: a failed: exit code 2: boom");
  EXPECT_EQ(older.at("error_message").as_string(), "Step 1/1: a failed: exit code 2: boom");
  EXPECT_EQ(older.at("exit_code").as_int64(), 2);
  EXPECT_EQ(older.at("status").as_string(), "failed");

  // The kept summary follows lines added later (the list reads only new ones).
  ASSERT_TRUE(store_->tasks().AddTaskLog(running, "stdout", "ERROR: disk full"));
  ASSERT_TRUE(store_->tasks().AddTaskLog(running, "system", "<== Step 1/2: a completed"));
  json::value again = GetJSON("/api/tasks");
  const auto& now = again.as_array()[0].as_object();
  EXPECT_EQ(now.at("phase").as_string(), "<== Step 1/2: a completed");
  EXPECT_EQ(now.at("error_message").as_string(), "ERROR: disk full");

  auto post = client_->Post("/api/tasks", "{}");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "{\"error\":\"method not allowed\"}\n");
}

// The list's bytes are the views of its tasks, whether made now or kept.
TEST_F(TasksApiTest, ListIsTheTaskViewsByteForByteKeptOrNot) {
  for (int i = 0; i < 3; ++i) {
    MakeTask(0, "check-nodes", fmt::format("[1/1 a] <b> & \"c\" {}", i),
             {{"system", "==> Step 1/1: a started"}, {"stdout", "\u00e9 \x01"}},
             std::make_pair(i ? "success" : "failed", i ? 0 : 3));
  }
  const int64_t running =
      MakeTask(0, "install", "[1/1 b] y", {{"system", "==> Step 1/1: b started"}});
  for (int read = 0; read < 4; ++read) {
    // A line of the running task changes the list: the next read renders
    // it again (the last read, after no change, reuses the whole list).
    if (read == 1 || read == 2) {
      ASSERT_TRUE(store_->tasks().AddTaskLog(running, "stdout", fmt::format("line {}", read)));
    }
    auto r = client_->Get("/api/tasks");
    ASSERT_TRUE(r);
    auto tasks = store_->tasks().ListTasksInProject(default_project_, kTaskListLimit);
    ASSERT_TRUE(tasks);
    json::array want;
    for (const auto& t : *tasks) want.push_back(taskPayload(*store_, t));
    EXPECT_TRUE(r->body == json::Write(want) + "\n") << "read " << read << ":\n" << r->body;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
  }
  // The three finished tasks were made once and kept; the running one is
  // made at every read that renders.
  const ViewCacheStats kept = api_->taskViews().stats();
  EXPECT_EQ(kept.entries, 3u);
  EXPECT_EQ(kept.hits, 6u);
  EXPECT_EQ(api_->taskLists().stats().hits, 1u);
}

// The whole list is kept per project and shown again only while nothing was
// written: each change below, by the store or by another process on the
// database file, is in the next reply.
TEST_F(TasksApiTest, KeptListFollowsEveryWrite) {
  auto other = store_->projects().CreateProject("other", "Other", "");
  ASSERT_TRUE(other);
  const int64_t running =
      MakeTask(0, "install", "[1/1 b] y", {{"system", "==> Step 1/1: b started"}});
  MakeTask(other->id, "check-nodes", "[1/1 c] z", {}, std::make_pair("success", 0));
  auto want = [&](int64_t project) {
    auto tasks = store_->tasks().ListTasksInProject(project, kTaskListLimit);
    EXPECT_TRUE(tasks);
    json::array out;
    if (tasks) {
      for (const auto& t : *tasks) out.push_back(taskPayload(*store_, t));
    }
    return json::Write(out) + "\n";
  };
  auto read = [&](const std::string& target) {
    auto r = client_->Get(target);
    EXPECT_TRUE(r && r->status == 200) << target;
    return r ? r->body : "";
  };
  auto on_file = [&](const std::string& sql) {
    auto db = store::Db::Open(dir_.file("api.db"));
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->execScript(sql)) << sql;
  };
  const std::string id = std::to_string(running);
  struct Change {
    std::string what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"a line of the running task",
       [&] { ASSERT_TRUE(store_->tasks().AddTaskLog(running, "error", "ERROR: disk full")); }},
      {"a new task", [&] { MakeTask(0, "check-nodes", "[1/1 d] w", {}); }},
      {"a row written by another process",
       [&] { on_file("UPDATE tasks SET exit_code=9 WHERE id=" + id); }},
      {"a line written by another process",
       [&] {
         on_file("INSERT INTO task_logs (task_id, seq, stream, line, created_at) VALUES (" + id +
                 ", 100, 'error', 'ERROR: from elsewhere', '2026-01-02 03:04:06 +0000 UTC')");
       }},
      {"the running task finishing",
       [&] { ASSERT_TRUE(store_->tasks().FinishTask(running, "failed", 3)); }},
  };
  for (const Change& c : changes) {
    const std::string before = read("/api/tasks");
    EXPECT_TRUE(read("/api/tasks") == before) << c.what;
    c.apply();
    const std::string after = read("/api/tasks");
    EXPECT_NE(after, before) << c.what;
    EXPECT_TRUE(after == want(default_project_)) << c.what << ":\n" << after;
    // The other project's list is its own.
    EXPECT_TRUE(read("/api/tasks?project_uid=other") == want(other->id)) << c.what;
  }
  EXPECT_GT(api_->taskLists().stats().hits, changes.size());
}

TEST_F(TasksApiTest, TaskThatFinishesIsShownFinished) {
  const std::string flag = dir_.path() + "/go";
  const int64_t id =
      StartScript("wait", "while [ ! -e '" + flag + "' ]; do sleep 0.02; done; echo done");
  ASSERT_NE(id, 0);
  auto find = [&](const json::value& list) -> json::object {
    for (const auto& t : list.as_array()) {
      if (t.at("id").as_int64() == id) return t.as_object();
    }
    ADD_FAILURE() << "task " << id << " not listed";
    return {};
  };
  json::object running = find(GetJSON("/api/tasks"));
  EXPECT_EQ(running.at("status").as_string(), "running");
  EXPECT_FALSE(running.contains("finished_at"));
  EXPECT_EQ(find(GetJSON("/api/tasks")).at("status").as_string(), "running");

  dir_.write("go", "");
  runner_->WaitIdle();
  json::object done = find(GetJSON("/api/tasks"));
  EXPECT_EQ(done.at("status").as_string(), "success");
  EXPECT_EQ(done.at("exit_code").as_int64(), 0);
  EXPECT_TRUE(done.contains("finished_at"));
  EXPECT_EQ(done.at("phase").as_string(), "<== Step 1/1: wait completed");

  // A finished row that is run again and finished again (as an image copy
  // refresh does) is another task for the list.
  ASSERT_TRUE(store_->tasks().MarkTaskRunning(id));
  EXPECT_EQ(find(GetJSON("/api/tasks")).at("status").as_string(), "running");
  ASSERT_TRUE(store_->tasks().AddTaskLog(id, "error", "ERROR: copy failed"));
  ASSERT_TRUE(store_->tasks().FinishTask(id, "failed", 4));
  json::object again = find(GetJSON("/api/tasks"));
  EXPECT_EQ(again.at("status").as_string(), "failed");
  EXPECT_EQ(again.at("exit_code").as_int64(), 4);
  EXPECT_EQ(again.at("error_message").as_string(), "ERROR: copy failed");
  EXPECT_EQ(GetJSON("/api/tasks/" + std::to_string(id)).at("error_message").as_string(),
            "ERROR: copy failed");
}

TEST_F(TasksApiTest, OneTaskAndItsLogs) {
  int64_t id = MakeTask(0, "check-nodes", "cmd",
                        {{"system", "   leading blanks"},
                         {"system", "==> 阶段 1/2: prep 开始"},
                         {"stdout", std::string("bad \xff byte")}},
                        std::make_pair("success", 0));
  const std::string base = "/api/tasks/" + std::to_string(id);
  json::value one = GetJSON(base);
  EXPECT_EQ(one.as_object().at("id").as_int64(), id);
  EXPECT_EQ(one.as_object().at("exit_code").as_int64(), 0);
  EXPECT_EQ(one.as_object().at("phase").as_string(), "==> Step 1/2: prep started");
  // Keys are sorted.
  std::vector<std::string> keys;
  for (const auto& kv : one.as_object()) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto del = client_->Do({"DELETE", base, "", {}});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(json::DecodeFirst(del->body)->as_object().at("id").as_int64(), id);

  json::value logs = GetJSON(base + "/logs");
  ASSERT_EQ(logs.as_array().size(), 3u);
  const auto& first = logs.as_array()[0].as_object();
  std::vector<std::string> log_keys;
  for (const auto& kv : first) log_keys.emplace_back(kv.key());
  EXPECT_EQ(log_keys,
            (std::vector<std::string>{"id", "task_id", "seq", "stream", "line", "created_at"}));
  EXPECT_EQ(first.at("line").as_string(), "leading blanks");
  EXPECT_EQ(logs.as_array()[1].as_object().at("line").as_string(), "==> Step 1/2: prep started");
  // Invalid bytes reach the client as U+FFFD inside valid JSON.
  auto raw = client_->Get(base + "/logs?after=2");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->body.find("bad \\ufffd byte"), std::string::npos) << raw->body;

  EXPECT_EQ(GetJSON(base + "/logs?after=3").as_array().size(), 0u);
  EXPECT_EQ(GetJSON(base + "/logs?after=abc").as_array().size(), 3u);
  EXPECT_EQ(GetJSON(base + "/logs?after=99999999999999999999").as_array().size(), 0u);
  EXPECT_EQ(GetJSON(base + "/logs?after=-99999999999999999999").as_array().size(), 3u);
}

TEST_F(TasksApiTest, LogsReplyIsTheWholeListInOneEncodingWhateverItsLength) {
  // Lines that the encoding treats differently: trimmed, translated,
  // HTML-significant characters escaped, an invalid byte replaced.
  const std::vector<std::string> texts = {"  leading blanks", "==> 阶段 1/2: prep 开始",
                                          "<b>&amp;</b>", std::string("bad \xff byte"), "plain"};
  auto task_of = [&](int64_t lines) {
    int64_t id = MakeTask(0, "x", "c", {}, std::make_pair("success", 0));
    std::vector<store::TaskLogLine> batch;
    for (int64_t i = 0; i < lines; ++i) {
      batch.push_back({i % 3 ? "stdout" : "error", fmt::format("{} {}", texts[i % 5], i)});
    }
    if (lines > 0) {
      EXPECT_TRUE(store_->tasks().AddTaskLogs(id, batch));
    }
    return id;
  };
  constexpr int64_t kPage = kTaskLogReplyPage;
  const int64_t empty = task_of(0), one_page = task_of(kPage), one_more = task_of(kPage + 1),
                several = task_of(2 * kPage + kPage / 2);
  struct Case {
    int64_t task;
    std::string query;
    int64_t after;  // what the query means
  };
  const Case cases[] = {
      {empty, "", 0},
      {one_page, "", 0},
      {one_page, "?after=1", 1},
      {one_more, "", 0},
      {several, "", 0},
      {several, "?after=" + std::to_string(kPage), kPage},
      {several, "?after=" + std::to_string(kPage - 1), kPage - 1},
      {several, "?after=" + std::to_string(2 * kPage + 7), 2 * kPage + 7},
      {several, "?after=" + std::to_string(2 * kPage + kPage / 2), 2 * kPage + kPage / 2},
      {several, "?after=abc", 0},
      {several, "?after=-99999999999999999999", 0},
      {several, "?after=99999999999999999999", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    const std::string target = fmt::format("/api/tasks/{}/logs{}", c.task, c.query);
    auto stored = store_->tasks().ListTaskLogs(c.task, c.after);
    ASSERT_TRUE(stored);
    json::array want;
    for (const store::TaskLog& l : publicTaskLogs(*stored)) want.push_back(store::toJSON(l));
    auto r = client_->Get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->header("Content-Type"), "application/json") << target;
    EXPECT_TRUE(r->body == json::Serialize(want) + "\n")
        << target << ": " << r->body.size() << " bytes, " << stored->size() << " lines stored";
    // The same reply gzip'd for a client that accepts it, page by page when
    // it streams; a reply too small to gain stays plain.
    auto packed = client_->Do({"GET", target, "", {{"Accept-Encoding", "gzip, deflate"}}});
    ASSERT_TRUE(packed) << target;
    EXPECT_EQ(packed->status, 200) << target;
    if (r->body.size() >= kMinGzipBytes) {
      EXPECT_EQ(packed->header("Content-Encoding"), "gzip") << target;
      EXPECT_EQ(packed->header("Vary"), "Accept-Encoding") << target;
      EXPECT_LT(packed->body.size(), r->body.size() / 2) << target;
      EXPECT_TRUE(testing::Gunzip(packed->body) == r->body) << target << ": not the reply's bytes";
    } else {
      EXPECT_EQ(packed->header("Content-Encoding"), "") << target;
      EXPECT_TRUE(packed->body == r->body) << target;
    }
  }
}

TEST_F(TasksApiTest, LogsReplyReadsLaterPagesOnlyAsItsClientTakesThem) {
  // About 12 MB of reply, well beyond what the sockets between the two ends
  // hold: a client that stops reading after the head leaves the handler
  // waiting to send with most of the log not yet read. A line stored
  // meanwhile is then part of the reply.
  int64_t id = MakeTask(0, "x", "c", {});
  constexpr int64_t kLines = 30000;
  std::vector<store::TaskLogLine> batch;
  for (int64_t i = 0; i < kLines; ++i) {
    batch.push_back({"stdout", fmt::format("{:06} {}", i, std::string(300, 'x'))});
  }
  ASSERT_TRUE(store_->tasks().AddTaskLogs(id, batch));
  auto c = NewClient();
  auto head = c->Open({"GET", "/api/tasks/" + std::to_string(id) + "/logs", "", {}});
  ASSERT_TRUE(head) << head.error().message;
  ASSERT_EQ(head->status, 200);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(store_->tasks().AddTaskLog(id, "stdout", "stored while the reply was sent"));
  std::string body;
  for (;;) {
    auto piece = c->ReadBodySome(60s);
    ASSERT_TRUE(piece) << piece.error().message << " after " << body.size() << " bytes";
    if (piece->empty()) break;
    body += *piece;
  }
  auto v = json::DecodeFirst(body);
  ASSERT_TRUE(v && v->is_array()) << body.size() << " bytes";
  ASSERT_EQ(v->as_array().size(), static_cast<size_t>(kLines + 1));
  EXPECT_EQ(v->as_array().back().as_object().at("line").as_string(),
            "stored while the reply was sent");
}

TEST_F(TasksApiTest, LogsReplyWhoseLaterPageCannotBeReadIsCutOffNotEnded) {
  // As above, the client holds off after the head; the store then closes,
  // so the next page fails. What arrived must not read as the whole log.
  int64_t id = MakeTask(0, "x", "c", {});
  std::vector<store::TaskLogLine> batch;
  for (int64_t i = 0; i < 30000; ++i) {
    batch.push_back({"stdout", fmt::format("{:06} {}", i, std::string(300, 'x'))});
  }
  ASSERT_TRUE(store_->tasks().AddTaskLogs(id, batch));
  auto c = NewClient();
  auto head = c->Open({"GET", "/api/tasks/" + std::to_string(id) + "/logs", "", {}});
  ASSERT_TRUE(head) << head.error().message;
  ASSERT_EQ(head->status, 200);
  ASSERT_TRUE(store_->Close());
  std::string body;
  Result<std::string> piece;
  while ((piece = c->ReadBodySome(60s)) && !piece->empty()) body += *piece;
  EXPECT_FALSE(piece) << "the reply ended whole after " << body.size() << " bytes";
  EXPECT_FALSE(body.ends_with("]\n"));
}

TEST_F(TasksApiTest, RefusalsAndNotFound) {
  auto other = store_->projects().CreateProject("other", "Other", "");
  ASSERT_TRUE(other);
  int64_t theirs = MakeTask(other->id, "x", "c", {});
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/tasks/abc", 400, "{\"error\":\"invalid task id\"}\n"},
      {"/api/tasks/", 400, "{\"error\":\"invalid task id\"}\n"},
      {"/api/tasks/999999", 404, "{\"error\":\"not found\"}\n"},
      {"/api/tasks/" + std::to_string(theirs), 404, "{\"error\":\"not found\"}\n"},
      {"/api/tasks/" + std::to_string(theirs) + "?project_uid=other", 200, ""},
      {"/api/tasks/" + std::to_string(theirs) + "/other?project_uid=other", 404,
       "404 page not found\n"},
      {"/api/tasks/" + std::to_string(theirs) + "/?project_uid=other", 404, "404 page not found\n"},
      {"/api/tasks?project_uid=missing", 404, "{\"error\":\"not found\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = client_->Get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.target;
    }
  }
  testing::HttpClient anonymous(http_->Port());
  auto r = anonymous.Get("/api/tasks");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(TasksApiTest, CopyImageTaskShowsItsMetadata) {
  images::imageCopyTaskMeta meta{5, "/tmp/t", "reg.example/app:1", "10.0.0.7:8090/library/app:1"};
  int64_t good =
      MakeTask(0, "copy-image", images::encodeImageCopyTaskMeta(meta) + "\nssh m 'go'", {});
  int64_t damaged = MakeTask(0, "copy-image", "TARSEN_IMAGE_COPY_META=!!!\nssh m 'go'", {});
  json::value g = GetJSON("/api/tasks/" + std::to_string(good));
  EXPECT_EQ(g.as_object().at("command_redacted").as_string(), "ssh m 'go'");
  EXPECT_EQ(json::Write(g.as_object().at("image_copy")),
            "{\"source_image\":\"reg.example/app:1\",\"target_image\":\"10.0.0.7:8090/library/"
            "app:1\",\"target_repository_id\":5}");
  json::value d = GetJSON("/api/tasks/" + std::to_string(damaged));
  EXPECT_FALSE(d.as_object().contains("image_copy"));
  EXPECT_EQ(d.as_object().at("command_redacted").as_string(), "ssh m 'go'");
}

TEST_F(TasksApiTest, StreamOfFinishedTaskReplaysEveryLine) {
  int64_t id = MakeTask(0, "x", "c", {{"system", "one"}, {"stdout", " two "}, {"stderr", "three"}},
                        std::make_pair("success", 0));
  auto c = NewClient();
  auto head = c->Open({"GET", "/api/tasks/" + std::to_string(id) + "/stream", "", {}});
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->header("Connection"), "keep-alive");
  Events ev;
  ReadStream(*c, ev, [&] { return ev.data.size() >= 3; });
  ASSERT_EQ(ev.data.size(), 3u);
  EXPECT_EQ(ev.data[1].as_object().at("line").as_string(), "two");
  EXPECT_EQ(ev.data[2].as_object().at("seq").as_int64(), 3);
  // Nothing more, and the stream stays open: the read runs out of time
  // rather than meeting the end of the reply or a closed connection. (The
  // client closes its side when its read times out, so the count of open
  // streams is taken before.)
  EXPECT_EQ(open_streams_.load(), 1);
  auto more = c->ReadBodySome(500ms);
  EXPECT_FALSE(more && !more->empty());
  ASSERT_FALSE(more) << "the stream ended after the replay";
  EXPECT_NE(more.error().message.find("timed out"), std::string::npos) << more.error().message;
}

TEST_F(TasksApiTest, LongReplayLeavesPageByPage) {
  // A finished task with a long log (about 11 MB of events): the stream's
  // head and first lines leave while later pages are still being read,
  // instead of after the whole replay was gathered.
  int64_t id = MakeTask(0, "x", "c", {}, std::make_pair("success", 0));
  constexpr size_t kLines = 50000;
  std::vector<store::TaskLogLine> batch;
  batch.reserve(kLines);
  for (size_t i = 0; i < kLines; ++i) {
    batch.push_back({"stdout", fmt::format("{:06} {}", i, std::string(150, 'x'))});
  }
  ASSERT_TRUE(store_->tasks().AddTaskLogs(id, batch));
  auto c = NewClient();
  const auto opened = Clock::now();
  auto head = c->Open({"GET", "/api/tasks/" + std::to_string(id) + "/stream", "", {}});
  ASSERT_TRUE(head) << head.error().message;
  const auto head_after = Clock::now() - opened;
  // Only lines count; a replay that stops short leaves the stream to its
  // keep-alive pings, and two of them with no line between (a whole quiet
  // interval) or three minutes in all end the wait with what arrived.
  size_t lines = 0;
  int pings_in_a_row = 0;
  std::string pending;
  const auto give_up = opened + 180s;
  while (lines < kLines) {
    ASSERT_LT(Clock::now(), give_up) << lines << " of " << kLines << " lines in three minutes";
    auto piece = c->ReadBodySome(60s);
    ASSERT_TRUE(piece && !piece->empty()) << lines << " lines before the stream stopped";
    pending += *piece;
    for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      const std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (event.starts_with("data: ")) {
        ++lines;
        pings_in_a_row = 0;
      } else {
        ASSERT_EQ(event, ": ping");
        ASSERT_LT(++pings_in_a_row, 2) << "the replay stalled after " << lines << " lines";
      }
    }
  }
  const auto all_after = Clock::now() - opened;
  EXPECT_LT(head_after * 4, all_after)
      << "head after " << std::chrono::duration_cast<std::chrono::milliseconds>(head_after).count()
      << " ms, every line after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(all_after).count() << " ms";
}

// Waits up to `limit` for `done`.
template <class Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit = 5000ms) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A stream with a short keep-alive interval.
class TasksStreamPingTest : public TasksApiTest {
 protected:
  void SetUp() override {
    ping_every_ = 200ms;
    TasksApiTest::SetUp();
  }
};

TEST_F(TasksStreamPingTest, QuietStreamSendsPingsAtTheSetInterval) {
  int64_t id = MakeTask(0, "x", "c", {{"system", "one"}}, std::make_pair("success", 0));
  auto c = OpenStream(id);
  Events ev;
  auto opened = Clock::now();
  ReadStream(
      *c, ev, [&] { return ev.pings >= 3; }, 30s);
  auto took = Clock::now() - opened;
  EXPECT_GE(ev.pings, 3);
  ASSERT_EQ(ev.data.size(), 1u);
  EXPECT_EQ(ev.data[0].as_object().at("line").as_string(), "one");
  // Three quiet intervals, not three pings at once nor the default 20 s.
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(ev.pending.empty()) << ev.pending;
}

TEST_F(TasksStreamPingTest, EachLiveLineAndPingIsAChunkOfItsOwn) {
  // Live lines that reach the stream together leave in one send, yet on the
  // wire each event still is a chunk of its own, as when each had its own
  // send. The stream opens before the step prints, so the lines come live.
  const std::string go = dir_.file("go");
  int64_t id =
      StartScript("framing", "while [ ! -e '" + go +
                                 "' ]; do sleep 0.02; done; i=0; "
                                 "while [ $i -lt 300 ]; do i=$((i+1)); echo line-$i; done");
  ASSERT_NE(id, 0);
  std::string cookie;
  for (const auto& [name, value] : client_->cookies()) cookie += name + "=" + value + "; ";
  const std::string request = "GET /api/tasks/" + std::to_string(id) +
                              "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                              "\r\n\r\n";
  std::thread release([&] {
    EXPECT_TRUE(WaitFor([&] { return open_streams_.load() == 1; }));
    std::ofstream(go).put('\n');
  });
  auto raw = testing::RawExchange(http_->Port(), request, 8s);
  release.join();
  ASSERT_TRUE(raw) << raw.error().message;
  runner_->WaitIdle();
  const size_t head_end = raw->find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << *raw;
  EXPECT_NE(raw->substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos);
  // Strict chunk framing: lower-case hex size, CRLF, the data, CRLF.
  std::string_view rest = std::string_view(*raw).substr(head_end + 4);
  Events ev;
  int chunks = 0;
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    ASSERT_NE(eol, std::string_view::npos) << rest.substr(0, 80);
    const std::string size_text(rest.substr(0, eol));
    ASSERT_EQ(size_text.find_first_not_of("0123456789abcdef"), std::string::npos) << size_text;
    const size_t size = std::stoul(size_text, nullptr, 16);
    ASSERT_GT(size, 0u) << "the stream ended";
    ASSERT_GE(rest.size(), eol + 2 + size + 2) << "a chunk cut short";
    const std::string_view data = rest.substr(eol + 2, size);
    ASSERT_EQ(rest.substr(eol + 2 + size, 2), "\r\n");
    // After the replay (the first chunk), one event: its only blank line is
    // its end.
    if (chunks > 0) {
      ASSERT_EQ(data.find("\n\n"), size - 2) << data;
    }
    ev.Feed(data);
    ++chunks;
    rest.remove_prefix(eol + 2 + size + 2);
  }
  auto stored = store_->tasks().ListTaskLogs(id, 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(ev.data.size(), stored->size());
  for (size_t i = 0; i < ev.data.size(); ++i) {
    ASSERT_EQ(ev.data[i].as_object().at("line").as_string(), (*stored)[i].line);
  }
  EXPECT_GE(ev.data.size(), 300u);
  EXPECT_GT(ev.pings, 0);
}

TEST_F(TasksApiTest, StreamEndsWhenItsClientGoes) {
  // A live task that stays quiet: the stream has nothing to write, so only
  // noticing the closed connection ends it (long before the 20 s ping).
  const std::string release = dir_.file("release");
  int64_t id = StartScript("quiet", "echo started; i=0; while [ ! -e '" + release +
                                        "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done");
  ASSERT_NE(id, 0);
  auto c = OpenStream(id);
  Events ev;
  ReadStream(*c, ev, [&] {
    for (const auto& d : ev.data)
      if (d.as_object().at("line").as_string() == "started") return true;
    return false;
  });
  ASSERT_EQ(open_streams_.load(), 1);
  c->Close();
  EXPECT_TRUE(WaitFor([&] { return open_streams_.load() == 0; }))
      << "the stream outlived its client";
  std::ofstream(release).put('\n');
}

TEST_F(TasksApiTest, StreamOpenedAfterClosingSubscriptionsEndsAtOnce) {
  const std::string release = dir_.file("release");
  int64_t id = StartScript("quiet", "echo started; i=0; while [ ! -e '" + release +
                                        "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done");
  ASSERT_NE(id, 0);
  ASSERT_TRUE(WaitFor([&] {
    auto logs = store_->tasks().ListTaskLogs(id, 0);
    if (!logs) return false;
    for (const auto& l : *logs)
      if (l.line == "started") return true;
    return false;
  }));
  runner_->CloseSubscriptions();
  auto c = OpenStream(id);
  Events ev;
  bool ended = false;
  auto opened = Clock::now();
  for (auto end = opened + 30s; Clock::now() < end && !ended;) {
    auto piece =
        c->ReadBodySome(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!piece) break;
    if (piece->empty()) ended = true;
    ev.Feed(*piece);
  }
  EXPECT_TRUE(ended) << "the stream stayed open on a closed runner";
  EXPECT_LT(Clock::now() - opened, 10s);  // at once, not at a keep-alive
  // The stored lines still come first.
  bool started = false;
  for (const auto& d : ev.data) started |= d.as_object().at("line").as_string() == "started";
  EXPECT_TRUE(started);
  std::ofstream(release).put('\n');
}

TEST_F(TasksApiTest, StreamJoinsStoredAndLiveLinesExactlyOnce) {
  // Lines keep coming while the stream is opened, replays and goes live.
  int64_t id = StartScript("count",
                           "i=0; while [ $i -lt 4000 ]; do i=$((i+1)); echo line-$i; "
                           "[ $((i % 200)) -eq 0 ] && sleep 0.05; done; true");
  ASSERT_NE(id, 0);
  // Opened once some lines are stored, so the replay and the live part meet.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto stored = store_->tasks().ListTaskLogs(id, 0);
        return stored && !stored->empty();
      },
      30s));
  auto c = OpenStream(id);
  Events ev;
  auto finished = [&] { return EndsWithCompletion(ev, "count"); };
  ReadStream(*c, ev, finished, 30s);
  runner_->WaitIdle();
  ASSERT_TRUE(finished());
  auto stored = store_->tasks().ListTaskLogs(id, 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(ev.data.size(), stored->size());
  for (size_t i = 0; i < ev.data.size(); ++i) {
    ASSERT_EQ(ev.data[i].as_object().at("seq").as_int64(), static_cast<int64_t>(i + 1));
    ASSERT_EQ(ev.data[i].as_object().at("line").as_string(), (*stored)[i].line);
  }
  EXPECT_EQ(stored->size(), 4003u);
}

TEST_F(TasksApiTest, StreamThatFellBehindStillGetsTheLastLines) {
  // The client reads nothing until the task has ended: its queue overflowed
  // long before, yet every stored line arrives, the last ones included.
  // 3,000 lines of 10 kB: far more than the socket buffers hold.
  int64_t id = StartScript("burst",
                           "x=$(head -c 10000 /dev/zero | tr '\\0' x); sleep 0.3; i=0; "
                           "while [ $i -lt 3000 ]; do i=$((i+1)); echo \"$i$x\"; done");
  ASSERT_NE(id, 0);
  auto c = OpenStream(id);
  runner_->WaitIdle();
  Events ev;
  auto finished = [&] { return EndsWithCompletion(ev, "burst"); };
  ReadStream(*c, ev, finished, 120s);
  ASSERT_TRUE(finished()) << ev.data.size() << " events";
  auto stored = store_->tasks().ListTaskLogs(id, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(ev.data.size(), stored->size());
}

TEST_F(TasksApiTest, StreamKeepsEveryLineWholeAndInOrderAroundLargeLines) {
  // Live lines of every size: short ones that share a send, 40 kB ones that
  // fill a send part way, and 100 kB ones larger than a send, which leave
  // from where they lie after what was gathered before them.
  int64_t id = StartScript("sizes",
                           "m=$(head -c 40000 /dev/zero | tr '\\0' m); "
                           "b=$(head -c 100000 /dev/zero | tr '\\0' b); sleep 0.3; i=0; "
                           "while [ $i -lt 600 ]; do i=$((i+1)); "
                           "if [ $((i % 50)) -eq 0 ]; then echo \"$i$b\"; "
                           "elif [ $((i % 7)) -eq 0 ]; then echo \"$i$m\"; else echo \"$i\"; fi; "
                           "done");
  ASSERT_NE(id, 0);
  auto c = OpenStream(id);
  Events ev;
  auto finished = [&] { return EndsWithCompletion(ev, "sizes"); };
  ReadStream(*c, ev, finished, 60s);
  runner_->WaitIdle();
  ASSERT_TRUE(finished()) << ev.data.size() << " events";
  auto stored = store_->tasks().ListTaskLogs(id, 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(ev.data.size(), stored->size());
  for (size_t i = 0; i < ev.data.size(); ++i) {
    ASSERT_EQ(ev.data[i].as_object().at("seq").as_int64(), static_cast<int64_t>(i + 1));
    ASSERT_EQ(ev.data[i].as_object().at("line").as_string(), (*stored)[i].line) << "seq " << i + 1;
  }
  EXPECT_EQ(stored->size(), 603u);
  EXPECT_TRUE(ev.pending.empty());
}

TEST_F(TasksApiTest, ClosingSubscriptionsEndsOpenStreams) {
  int64_t id = MakeTask(0, "x", "c", {{"system", "one"}});
  auto c = NewClient();
  auto head = c->Open({"GET", "/api/tasks/" + std::to_string(id) + "/stream", "", {}});
  ASSERT_TRUE(head);
  Events ev;
  ReadStream(*c, ev, [&] { return ev.data.size() >= 1; });
  runner_->CloseSubscriptions();
  auto end = Clock::now() + 5s;
  bool ended = false;
  while (Clock::now() < end) {
    auto piece = c->ReadBodySome(500ms);
    if (piece && piece->empty()) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(ended);
  auto start = Clock::now();
  EXPECT_TRUE(http_->Shutdown(Clock::now() + 20s));
  EXPECT_LT(Clock::now() - start, 10s);
}

// A reply that stops taking writes while held, as a client that reads too
// slowly stalls its stream on a full socket.
class HeldWriter : public testing::RecordingWriter {
 public:
  bool Write(std::string_view d) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || gone_.stop_requested(); });
    if (status == 0) status = 200;
    body += d;
    ++writes_;
    cv_.notify_all();
    return true;
  }
  std::stop_token ClientGoneToken() override { return gone_.get_token(); }

  void Hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  // Waits until the body holds `text` (or the limit passes).
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return body.find(text) != std::string::npos; });
  }
  void Leave() {
    gone_.request_stop();
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  std::string Body() {
    std::lock_guard lock(mu_);
    return body;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int writes_ = 0;
  std::stop_source gone_;
};

TEST_F(TasksApiTest, StalledStreamCatchesUpFromTheSharedTailNotTheStore) {
  // Each line is its own commit (the step pauses between lines), so a
  // stalled stream is offered far more batches than its queue holds.
  constexpr int kLines = 3 * static_cast<int>(runner::kSubscriberBatchSlots);
  const std::string go = dir_.file("go");
  const int64_t id = StartScript(
      "drip", fmt::format("while [ ! -e '{}' ]; do sleep 0.02; done; i=0; while [ $i -lt {} ]; "
                          "do i=$((i+1)); echo line-$i; sleep 0.005; done",
                          go, kLines));
  ASSERT_NE(id, 0);
  Request req;
  req.method = "GET";
  req.path = "/api/tasks/" + std::to_string(id) + "/stream";
  req.target = req.path;
  std::string cookie;
  for (const auto& [name, value] : client_->cookies()) cookie += name + "=" + value + "; ";
  req.headers.Add("Cookie", cookie);

  HeldWriter w;
  const uint64_t reads_before = api_->streamReads().passes();
  // The route as the daemon serves it: the opening, then the stream rule.
  const auto route =
      std::ranges::find(routeTable(), std::string_view("/api/tasks/"), &Route::pattern);
  ASSERT_NE(route, routeTable().end());
  std::thread stream([&] { route->handler(*api_, w, req); });
  // The replay of the two lines stored before the step waits.
  ASSERT_TRUE(w.WaitFor("$ drip", 20s)) << w.Body();
  const uint64_t replay_reads = api_->streamReads().passes() - reads_before;
  w.Hold(true);
  std::ofstream(go).put('\n');
  runner_->WaitIdle();
  w.Hold(false);
  auto stored = store_->tasks().ListTaskLogs(id, 0);
  ASSERT_TRUE(stored);
  ASSERT_GT(stored->size(), static_cast<size_t>(kLines));
  const bool whole = w.WaitFor(fmt::format("\"seq\":{},", stored->size()), 20s);
  w.Leave();
  stream.join();

  ASSERT_TRUE(whole) << w.Body().substr(w.Body().size() > 2000 ? w.Body().size() - 2000 : 0);
  Events ev;
  ev.Feed(w.Body());
  ASSERT_EQ(ev.data.size(), stored->size());
  for (size_t i = 0; i < ev.data.size(); ++i) {
    ASSERT_EQ(ev.data[i].at("seq").as_int64(), static_cast<int64_t>(i + 1));
    ASSERT_EQ(ev.data[i].at("line").as_string(), (*stored)[i].line);
  }
  // Nothing was read back from the store after the replay.
  EXPECT_EQ(api_->streamReads().passes() - reads_before, replay_reads);
}

TEST_F(TasksApiTest, RefusedStartAnswers) {
  using Recorder = testing::RecordingWriter;

  Recorder busy;
  writeRunnerError(busy, runner::ErrBusy);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"another task is running\"}\n");
  Recorder other;
  writeRunnerError(other, Error{"disk I/O error"});
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "{\"error\":\"disk I/O error\"}\n");
}

}  // namespace
}  // namespace tarsen::api
