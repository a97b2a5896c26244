// Model templates of the request's project with their quantizations, and the
// compute planner's catalog: reference GPUs and models, then the project's
// templates.
#include "api/model_templates.hpp"

#include <vector>

#include "api/frame.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace tarsen::api {
namespace {

// Cut off the raw path by handleModelTemplate. The prefix ends in a slash, so for
// /api/model-templates/7/quantizations/3 the first part left over is the id, "7".
constexpr std::string_view kTemplatesPrefix = "/api/model-templates/";

// ---- request bodies ----

// Template bodies carry the record itself; ids are replaced from the path and
// the project, times and quantizations are accepted and ignored.
struct modelTemplateBody {
  static constexpr std::string_view kJSONName = "ModelTemplate";
  store::ModelTemplate t;
  // Parsed into strings beside the record and not into it, so times a client sends never reach the
  // store through t.
  std::string created_at, updated_at;
  bool quantizations_ok = true;
  void readFields(json::FieldReader& f) {
    f.Int("id", t.id)
        .Int("project_id", t.project_id)
        .String("name", t.name)
        .String("provider", t.provider)
        .String("family", t.family)
        .String("architecture", t.architecture)
        .Double("parameters_b", t.parameters_b)
        .String("precision", t.precision)
        .Int("context_tokens", t.context_tokens)
        .Int("kv_heads", t.kv_heads)
        .Int("hidden_size", t.hidden_size)
        .Int("layers", t.layers)
        .String("repository_url", t.repository_url)
        .String("description", t.description)
        .String("created_at", created_at)
        .String("updated_at", updated_at);
    // Only the kind of the value is looked at, never its elements. Absent, null and [] pass;
    // "quantizations": "x" clears the flag, which modelTemplateFromRequest turns into the same
    // "invalid json" as a body that does not parse.
    const json::value* q = f.Find("quantizations");
    quantizations_ok = q == nullptr || q->is_null() || q->is_array();
  }
};

// Works like the template body: id and template_id are read but then replaced by the caller's
// values. With no nested list to judge, it needs no flag beside the record.
struct modelQuantizationBody {
  static constexpr std::string_view kJSONName = "ModelQuantization";
  store::ModelQuantization q;
  std::string created_at, updated_at;
  void readFields(json::FieldReader& f) {
    f.Int("id", q.id)
        .Int("template_id", q.template_id)
        .String("name", q.name)
        .String("method", q.method)
        .Int("bits", q.bits)
        .String("format", q.format)
        .String("precision", q.precision)
        .String("repository_url", q.repository_url)
        .String("description", q.description)
        .String("created_at", created_at)
        .String("updated_at", updated_at);
  }
};

Error invalid(std::string_view message) { return Error{std::string(message), ErrorKind::invalid}; }

// On false the 403 is already written, so a caller must return at once and write nothing more.
bool isAdmin(ResponseWriter& w, const store::User& u) {
  if (u.role == store::kRoleAdmin) return true;
  writeErrorText(w, 403, "Admin role required");
  return false;
}

// ---- the planner catalog's fixed part ----

struct GPU {
  // The views in this struct do not own their text. They stay valid because the table below is
  // filled from string literals; text built at run time would dangle.
  std::string_view name, vendor, series;
  int64_t memory_gb;
  std::string_view compute_capability;
  std::vector<std::string_view> quantization_support;
  int64_t tflops_fp16, tflops_int8, bandwidth_gbps;
};

struct ReferenceModel {
  std::string_view name, provider;
  // A whole number here but a floating-point value in a stored template, which is why plannerModel
  // takes it as a json::value.
  int64_t parameters_b;
  std::string_view precision;
  int64_t context_tokens, hidden_size, layers, kv_heads;
};

// The nested vector keeps this table from being a constexpr array like the models below. A
// function-local static is built once, on the first call, even when several connection threads
// arrive together; afterwards it is only read.
const std::vector<GPU>& referenceGPUs() {
  static const std::vector<GPU> gpus = {
      {"NVIDIA H100",
       "NVIDIA",
       "Hopper",
       80,
       "9.0",
       {"fp16", "bf16", "int8", "fp8"},
       989,
       1979,
       3350},
      {"NVIDIA A100", "NVIDIA", "Ampere", 80, "8.0", {"fp16", "bf16", "int8"}, 312, 624, 2039},
      {"NVIDIA L40S", "NVIDIA", "Ada", 48, "8.9", {"fp16", "bf16", "int8", "fp8"}, 362, 733, 864},
      {"Ascend 910B", "Huawei", "Ascend", 64, "NPU", {"fp16", "bf16", "int8"}, 320, 640, 1600},
  };
  return gpus;
}

constexpr ReferenceModel kReferenceModels[] = {
    {"Qwen2.5-32B-Instruct", "Alibaba", 32, "bf16", 32768, 5120, 64, 8},
    {"Qwen2.5-72B-Instruct", "Alibaba", 72, "bf16", 32768, 8192, 80, 8},
    {"Llama-3.1-70B-Instruct", "Meta", 70, "bf16", 131072, 8192, 80, 8},
};

// The single place that fixes the shape of a planner model, so built-in entries and the project's
// templates cannot drift apart. A field added here has to be supplied by both loops in
// plannerCatalog.
json::object plannerModel(std::string_view name, std::string_view provider,
                          json::value parameters_b, std::string_view precision,
                          int64_t context_tokens, int64_t hidden_size, int64_t layers,
                          int64_t kv_heads) {
  return json::object{
      {"context_tokens", context_tokens},
      {"hidden_size", hidden_size},
      {"kv_heads", kv_heads},
      {"layers", layers},
      {"name", name},
      {"parameters_b", std::move(parameters_b)},
      {"precision", precision},
      {"provider", provider},
  };
}

}  // namespace

// Shared by POST, which passes template_id 0, and PATCH, which passes the id from the path. It
// writes no answer itself: each failure comes back as an error and the handler sends it as 400.
Result<store::ModelTemplate> modelTemplateFromRequest(const Request& r, int64_t project_id,
                                                      int64_t template_id) {
  // decode reports a bad body to the writer it is given. This one takes that report in place of
  // the real response, so the caller's answer is the only one sent.
  NilWriter nil;
  modelTemplateBody body;
  if (!decode(nil, r, body) || !body.quantizations_ok) return Err(invalid("invalid json"));
  store::ModelTemplate t = std::move(body.t);
  // Overwriting after the decode makes the path and the project win over the body: a PATCH to
  // /api/model-templates/7 whose body says "id": 9 still saves under 7.
  t.id = template_id;
  t.project_id = project_id;
  t.quantizations.clear();
  // Trimmed before both checks below, so a name of blanks counts as missing and the length is
  // measured on the text that will be stored.
  t.name = std::string(TrimUnicodeSpace(t.name));
  if (t.name.empty()) return Err(invalid("name is required"));
  // TRY leaves the function with the error when a bound is broken, so nothing after it sees an
  // oversized field. repository_url is held to the description's kind of bound, not the name's.
  TRY(checkTextBounds({nameText("model template name", t.name), nameText("provider", t.provider),
                       nameText("family", t.family), nameText("architecture", t.architecture),
                       nameText("precision", t.precision),
                       descriptionText("repository_url", t.repository_url),
                       descriptionText("model template description", t.description)}));
  return t;
}

// Takes the same steps as modelTemplateFromRequest. template_id must come from a template already
// found in the request's project, as scopeTemplate does, because nothing here checks who owns it.
Result<store::ModelQuantization> modelQuantizationFromRequest(const Request& r, int64_t template_id,
                                                              int64_t quantization_id) {
  NilWriter nil;
  modelQuantizationBody body;
  if (!decode(nil, r, body)) return Err(invalid("invalid json"));
  store::ModelQuantization q = std::move(body.q);
  // 0 marks a new quantization; a PATCH passes the id from the path. In both cases the ids in the
  // body are lost.
  q.id = quantization_id;
  q.template_id = template_id;
  q.name = std::string(TrimUnicodeSpace(q.name));
  if (q.name.empty()) return Err(invalid("name is required"));
  TRY(checkTextBounds({nameText("quantization name", q.name), nameText("method", q.method),
                       nameText("format", q.format), nameText("precision", q.precision),
                       descriptionText("repository_url", q.repository_url),
                       descriptionText("quantization description", q.description)}));
  return q;
}

// Does no I/O and cannot fail: an empty list gives the three built-in models alone, and two
// templates give five entries.
json::value plannerCatalog(const std::vector<store::ModelTemplate>& templates) {
  json::array gpus;
  for (const GPU& g : referenceGPUs()) {
    json::array support;
    for (std::string_view q : g.quantization_support) support.emplace_back(q);
    gpus.push_back(json::object{
        {"bandwidth_gbps", g.bandwidth_gbps},
        {"compute_capability", g.compute_capability},
        {"memory_gb", g.memory_gb},
        {"name", g.name},
        {"quantization_support", std::move(support)},
        {"series", g.series},
        {"tflops_fp16", g.tflops_fp16},
        {"tflops_int8", g.tflops_int8},
        {"vendor", g.vendor},
    });
  }
  // Built-in models come first, then templates in the order given. Names are not compared, so a
  // template called like a reference model appears as a second entry beside it.
  json::array models;
  for (const ReferenceModel& m : kReferenceModels) {
    models.push_back(plannerModel(m.name, m.provider, m.parameters_b, m.precision, m.context_tokens,
                                  m.hidden_size, m.layers, m.kv_heads));
  }
  for (const store::ModelTemplate& t : templates) {
    models.push_back(plannerModel(t.name, t.provider, t.parameters_b, t.precision, t.context_tokens,
                                  t.hidden_size, t.layers, t.kv_heads));
  }
  // The default gpu and model are names that must exist in the tables above, and "bf16" is among
  // that GPU's supported quantizations. Renaming or removing one of those table entries means
  // changing this block too.
  json::value catalog = json::object{
      {"defaults",
       json::object{
           {"concurrency", 8},
           {"context_tokens", 32768},
           {"gpu", "NVIDIA H100"},
           {"kv_dtype", "fp16"},
           {"model", "Qwen2.5-32B-Instruct"},
           {"quantization", "bf16"},
           {"reserve_ratio", 0.15},
       }},
      {"gpus", std::move(gpus)},
      {"models", std::move(models)},
  };
  // Sorting last lets the initialisers above list their keys in whatever order reads best. The
  // arrays keep their order, so the reference entries stay in front.
  json::SortKeys(catalog, true);
  return catalog;
}

// The checks run in the order sign-in, project, method, role. A signed-in user without the Admin
// role can therefore list templates, gets 405 for PUT and 403 for POST.
void handleModelTemplates(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  if (r.method == "GET") {
    auto list = store.settings().ListModelTemplates(project->id);
    // A failed list leaves the status to the error itself, unlike the saves below, which force
    // 400.
    if (!list) return writeError(w, list.error());
    json::array out;
    for (const auto& t : *list) out.push_back(store::toJSON(t));
    return writeJSON(w, 200, out);
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (!isAdmin(w, *user)) return;
  Result<store::ModelTemplate> t = modelTemplateFromRequest(r, project->id, 0);
  // Any refused save answers 400, a missing row or a database failure included.
  if (!t) return writeError(w, 400, t.error());
  Result<store::ModelTemplate> saved = store.settings().SaveModelTemplate(*t);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 201, store::toJSON(*saved));
}

// Opens the subtree for the route table: it settles user, project and id once, and the handlers
// behind it receive them in the scope. nullopt means the answer has already been written.
Opened<ModelTemplateScope> handleModelTemplate(Frame& f, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return std::nullopt;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return std::nullopt;
  const std::vector<PathPart> parts = rawParts(subtreeRest(r.path, kTemplatesPrefix));
  if (parts[0]->empty()) {
    notFoundText(w);
    return std::nullopt;
  }
  // The id is judged before a route is looked up, so /api/model-templates/abc/anything answers 400
  // whether or not the rest matches a route.
  Result<int64_t> id = parseInt64(*parts[0]);
  if (!id) {
    writeErrorText(w, 400, "invalid model template id");
    return std::nullopt;
  }
  SubtreeMatch<ModelTemplateScope> m = matchSubtree(modelTemplateRoutes(), parts);
  // Has to be read before m is moved into the opening below. It stays text here; modelQuantization
  // parses it after its own template and role checks.
  std::string quantization = m.arg("qid");
  return SubtreeOpening<ModelTemplateScope>{
      std::move(m),
      ModelTemplateScope{std::move(*user), std::move(*project), *id, std::move(quantization)}};
}

void changeModelTemplate(store::Store& store, ResponseWriter& w, const Request& r,
                         const ModelTemplateScope& scope) {
  // No single-template read exists; every method here is a write.
  if (!isAdmin(w, scope.user)) return;
  if (r.method == "PATCH") {
    // The body is a whole record even for PATCH. The stored row is not read and merged here, so a
    // client should send each field it wants to keep.
    Result<store::ModelTemplate> t = modelTemplateFromRequest(r, scope.project.id, scope.id);
    // Any refused save answers 400, a missing row or a database failure included.
    if (!t) return writeError(w, 400, t.error());
    Result<store::ModelTemplate> saved = store.settings().SaveModelTemplate(*t);
    if (!saved) return writeError(w, 400, saved.error());
    return writeJSON(w, 200, store::toJSON(*saved));
  }
  if (r.method == "DELETE") {
    // Any failed delete answers 404, whatever the reason behind it.
    if (Status st = store.settings().DeleteModelTemplate(scope.project.id, scope.id); !st) {
      return writeError(w, 404, st.error());
    }
    return writeJSON(w, 200, okResponse());
  }
  methodNotAllowed(w);
}

namespace {

// Reading the template through the project keeps another project's
// quantizations out of reach.
std::optional<store::ModelTemplate> scopeTemplate(store::Store& store, ResponseWriter& w,
                                                  const ModelTemplateScope& scope) {
  // A failed read is answered here with 404 for any reason, so callers only return on nullopt.
  Result<store::ModelTemplate> tmpl = store.settings().GetModelTemplate(scope.project.id, scope.id);
  if (!tmpl) {
    writeError(w, 404, tmpl.error());
    return std::nullopt;
  }
  return std::move(*tmpl);
}

}  // namespace

void modelQuantizations(store::Store& store, ResponseWriter& w, const Request& r,
                        const ModelTemplateScope& scope) {
  // Comes before the method and the role, so an unknown template answers 404 even to a method this
  // route does not take.
  std::optional<store::ModelTemplate> tmpl = scopeTemplate(store, w, scope);
  if (!tmpl) return;
  if (r.method == "GET") {
    auto list = store.settings().ListModelQuantizations(tmpl->id);
    if (!list) return writeError(w, list.error());
    json::array out;
    for (const auto& q : *list) out.push_back(store::toJSON(q));
    return writeJSON(w, 200, out);
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (!isAdmin(w, scope.user)) return;
  // Uses the id of the row just read, which ties the new quantization to a template known to be in
  // this project.
  Result<store::ModelQuantization> q = modelQuantizationFromRequest(r, tmpl->id, 0);
  // Any refused save answers 400, a missing row or a database failure included.
  if (!q) return writeError(w, 400, q.error());
  Result<store::ModelQuantization> saved = store.settings().SaveModelQuantization(*q);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 201, store::toJSON(*saved));
}

// The refusals come in a fixed order: 404 for the template, 403 for the role, 400 for the
// quantization id, then 405 for the method. A user who is not an administrator thus learns nothing
// about whether the id was well formed.
void modelQuantization(store::Store& store, ResponseWriter& w, const Request& r,
                       const ModelTemplateScope& scope) {
  std::optional<store::ModelTemplate> tmpl = scopeTemplate(store, w, scope);
  if (!tmpl) return;
  if (!isAdmin(w, scope.user)) return;
  Result<int64_t> qid = parseInt64(scope.quantization);
  if (!qid) return writeErrorText(w, 400, "invalid quantization id");
  if (r.method == "PATCH") {
    Result<store::ModelQuantization> q = modelQuantizationFromRequest(r, tmpl->id, *qid);
    // Any refused save answers 400, a missing row or a database failure included.
    if (!q) return writeError(w, 400, q.error());
    Result<store::ModelQuantization> saved = store.settings().SaveModelQuantization(*q);
    if (!saved) return writeError(w, 400, saved.error());
    return writeJSON(w, 200, store::toJSON(*saved));
  }
  if (r.method == "DELETE") {
    // The template's id goes along with the quantization's, so the delete is asked for within this
    // template and not by the bare id.
    if (Status st = store.settings().DeleteModelQuantization(tmpl->id, *qid); !st) {
      return writeError(w, 404, st.error());
    }
    return writeJSON(w, 200, okResponse());
  }
  methodNotAllowed(w);
}

void handlePlannerCatalog(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  // Any signed-in role may read the catalog. The user itself is not needed, only that there is
  // one.
  if (!f.require(w, r)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  // A failed read still answers the built-in catalog.
  auto templates = store.settings().ListModelTemplates(project->id);
  writeJSON(w, 200, plannerCatalog(templates ? *templates : std::vector<store::ModelTemplate>{}));
}

}  // namespace tarsen::api
