/*
 * Reads and writes the settings tables: system defaults, dictionaries, system scripts, model
 * configurations, and model templates with their quantizations. Queries take a Reader and select a
 * fixed column list, which a scan function then reads in the same order; writes hold the
 * WriterLock until the method returns. Apart from the system defaults, each save ends by fetching
 * the row through its Get method with that lock still held, so the caller receives what the table
 * holds. The JSON conversions of these types live here too, written out by hand except for model
 * configurations, whose field table drives both SQL and JSON.
 */
#include "store/settings.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "store/internal/fields.hpp"
#include "store/internal/store_parts.hpp"
#include "store/internal/text.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {

using internal::Reader;
using internal::WriterLock;

namespace json = boost::json;

namespace {

// scanDictionaryConfig reads these columns by position, so a column added or moved here must be
// added or moved there too.
constexpr std::string_view kDictionaryColumns =
    "id, key, name, value_json, default_value_json, system, updated_at";
constexpr std::string_view kScriptColumns =
    "id, key, name, overview_zh, overview_en, description_zh, description_en, content, "
    "default_content, system, updated_at";
// The model config's fields: the sealed key is never serialised; uid and
// created_at are set once, when the row is made.
const internal::Fields<ModelConfig, 11>& modelConfigFields() {
  using internal::kFieldKey, internal::kFieldOnInsert, internal::kFieldSealed;
  // One table supplies the select list, the scan, the insert, the update and the JSON of a model
  // configuration, so a new field is added in this place only. The count 11 is part of the type
  // and has to grow with it. Being static, the table is built once, on the first call.
  static const internal::Fields<ModelConfig, 11> fields = {{
      {"id", &ModelConfig::id, kFieldKey},
      {"uid", &ModelConfig::uid, kFieldOnInsert},
      {"name", &ModelConfig::name},
      {"protocol", &ModelConfig::protocol},
      {"base_url", &ModelConfig::base_url},
      {"model", &ModelConfig::model},
      {"api_key_encrypted", &ModelConfig::api_key_encrypted, kFieldSealed},
      {"headers_json", &ModelConfig::headers_json},
      {"is_default", &ModelConfig::is_default},
      {"created_at", &ModelConfig::created_at, kFieldOnInsert},
      {"updated_at", &ModelConfig::updated_at},
  }};
  return fields;
}
// The order is that of scanModelTemplate; the quantizations are not a column and are loaded by a
// separate query.
constexpr std::string_view kTemplateColumns =
    "id, project_id, name, provider, family, architecture, parameters_b, precision, "
    "context_tokens, kv_heads, hidden_size, layers, repository_url, description, created_at, "
    "updated_at";
constexpr std::string_view kQuantizationColumns =
    "id, template_id, name, method, bits, format, precision, repository_url, description, "
    "created_at, updated_at";

// Language, theme and timezone, in that order, picked by index in GetSystemDefaults.
// ensureDefaultSystemDefaults spells the same three values in its SQL, so a change has to be made
// in both places.
constexpr std::string_view kSystemDefaultsSeed[] = {"en", "light", "browser"};

// Row is given no column index: each call takes the next column, so the statements must stay in
// the order of kDictionaryColumns. A time that cannot be read fails the whole row.
Result<DictionaryConfig> scanDictionaryConfig(const Stmt& s) {
  Row r(s);
  DictionaryConfig d;
  d.id = r.int64();
  d.key = r.text();
  d.name = r.text();
  d.value_json = r.text();
  d.default_value_json = r.text();
  d.system = r.boolean();
  TRY_ASSIGN(d.updated_at, r.time());
  return d;
}

Result<SystemScript> scanSystemScript(const Stmt& s) {
  Row r(s);
  SystemScript x;
  x.id = r.int64();
  // The run of text columns from here to default_content has one type, so swapping two of them
  // would compile and silently mix up the fields.
  x.key = r.text();
  x.name = r.text();
  x.overview_zh = r.text();
  x.overview_en = r.text();
  x.description_zh = r.text();
  x.description_en = r.text();
  x.content = r.text();
  x.default_content = r.text();
  x.system = r.boolean();
  TRY_ASSIGN(x.updated_at, r.time());
  return x;
}

Result<ModelConfig> scanModelConfig(const Stmt& s) {
  return internal::scanFields(s, modelConfigFields());
}

// Leaves quantizations empty; ListModelTemplates and GetModelTemplate fill them afterwards.
Result<ModelTemplate> scanModelTemplate(const Stmt& s) {
  Row r(s);
  ModelTemplate t;
  t.id = r.int64();
  t.project_id = r.int64();
  t.name = r.text();
  t.provider = r.text();
  t.family = r.text();
  t.architecture = r.text();
  // The reader called for each column follows the type of the field: real for parameters_b, 64-bit
  // for context_tokens, 32-bit for the three sizes after it.
  t.parameters_b = r.real();
  t.precision = r.text();
  t.context_tokens = r.int64();
  t.kv_heads = r.int32();
  t.hidden_size = r.int32();
  t.layers = r.int32();
  t.repository_url = r.text();
  t.description = r.text();
  TRY_ASSIGN(t.created_at, r.time());
  TRY_ASSIGN(t.updated_at, r.time());
  return t;
}

// Follows kQuantizationColumns position by position, with bits as the one 32-bit number among the
// text columns.
Result<ModelQuantization> scanModelQuantization(const Stmt& s) {
  Row r(s);
  ModelQuantization q;
  q.id = r.int64();
  q.template_id = r.int64();
  q.name = r.text();
  q.method = r.text();
  q.bits = r.int32();
  q.format = r.text();
  q.precision = r.text();
  q.repository_url = r.text();
  q.description = r.text();
  TRY_ASSIGN(q.created_at, r.time());
  TRY_ASSIGN(q.updated_at, r.time());
  return q;
}

}  // namespace

// ---- JSON ----

json::value toJSON(const SystemDefaults& d) {
  // The row id is left out, since the table is used with the single row id 1.
  json::object o;
  o["language"] = d.language;
  o["theme"] = d.theme;
  o["timezone"] = d.timezone;
  o["kube_resources_base_url"] = d.kube_resources_base_url;
  o["updated_at"] = internal::timeJSON(d.updated_at);
  return o;
}

json::value toJSON(const DictionaryConfig& d) {
  json::object o;
  o["id"] = d.id;
  o["key"] = d.key;
  o["name"] = d.name;
  // Both values go out as JSON strings holding JSON text, not as nested objects, so a client has
  // to parse them a second time.
  o["value_json"] = d.value_json;
  o["default_value_json"] = d.default_value_json;
  o["system"] = d.system;
  o["updated_at"] = internal::timeJSON(d.updated_at);
  return o;
}

json::value toJSON(const SystemScript& s) {
  json::object o;
  o["id"] = s.id;
  o["key"] = s.key;
  o["name"] = s.name;
  o["overview_zh"] = s.overview_zh;
  o["overview_en"] = s.overview_en;
  o["description_zh"] = s.description_zh;
  o["description_en"] = s.description_en;
  o["content"] = s.content;
  o["default_content"] = s.default_content;
  o["system"] = s.system;
  o["updated_at"] = internal::timeJSON(s.updated_at);
  return o;
}

json::value toJSON(const ModelConfig& m) { return internal::fieldsJSON(m, modelConfigFields()); }

json::value toJSON(const ModelQuantization& q) {
  json::object o;
  o["id"] = q.id;
  o["template_id"] = q.template_id;
  o["name"] = q.name;
  o["method"] = q.method;
  o["bits"] = q.bits;
  o["format"] = q.format;
  o["precision"] = q.precision;
  o["repository_url"] = q.repository_url;
  o["description"] = q.description;
  o["created_at"] = internal::timeJSON(q.created_at);
  o["updated_at"] = internal::timeJSON(q.updated_at);
  return o;
}

json::value toJSON(const ModelTemplate& t) {
  json::object o;
  o["id"] = t.id;
  o["project_id"] = t.project_id;
  o["name"] = t.name;
  o["provider"] = t.provider;
  o["family"] = t.family;
  o["architecture"] = t.architecture;
  o["parameters_b"] = t.parameters_b;
  o["precision"] = t.precision;
  o["context_tokens"] = t.context_tokens;
  o["kv_heads"] = t.kv_heads;
  o["hidden_size"] = t.hidden_size;
  o["layers"] = t.layers;
  o["repository_url"] = t.repository_url;
  o["description"] = t.description;
  o["created_at"] = internal::timeJSON(t.created_at);
  o["updated_at"] = internal::timeJSON(t.updated_at);
  // The key is written only when there is something to list. Its absence can also mean that
  // loading the quantizations failed, because the template readers drop that error.
  if (!t.quantizations.empty()) {
    json::array a;
    for (const auto& q : t.quantizations) a.push_back(toJSON(q));
    o["quantizations"] = std::move(a);
  }
  return o;
}

Status fromJSON(const json::value& v, SystemDefaults& out) {
  // updated_at is checked as a time but has no target, so out.updated_at keeps what it had;
  // SaveSystemDefaults sets its own time anyway. The outcome of the chain is known only from
  // r.status(), so out must not be used before that is checked.
  tarsen::json::FieldReader r(v, "SystemDefaults", tarsen::json::kStoreRules);
  r.String("language", out.language)
      .String("theme", out.theme)
      .String("timezone", out.timezone)
      .String("kube_resources_base_url", out.kube_resources_base_url)
      .Parsed("updated_at", "time.Time", internal::checkTime);
  return r.status();
}

Status fromJSON(const json::value& v, DictionaryConfig& out) {
  tarsen::json::FieldReader r(v, "DictionaryConfig", tarsen::json::kStoreRules);
  // SaveDictionaryConfig finds its row by key and does not use the id read here.
  r.Int("id", out.id)
      .String("key", out.key)
      .String("name", out.name)
      .String("value_json", out.value_json)
      .String("default_value_json", out.default_value_json)
      .Bool("system", out.system)
      .Parsed("updated_at", "time.Time", internal::checkTime);
  return r.status();
}

Status fromJSON(const json::value& v, ModelQuantization& out) {
  tarsen::json::FieldReader r(v, "ModelQuantization", tarsen::json::kStoreRules);
  // The id decides what SaveModelQuantization does with the result: zero inserts, any other value
  // updates. The two times are checked but not stored in out.
  r.Int("id", out.id)
      .Int("template_id", out.template_id)
      .String("name", out.name)
      .String("method", out.method)
      .Int("bits", out.bits)
      .String("format", out.format)
      .String("precision", out.precision)
      .String("repository_url", out.repository_url)
      .String("description", out.description)
      .Parsed("created_at", "time.Time", internal::checkTime)
      .Parsed("updated_at", "time.Time", internal::checkTime);
  return r.status();
}

Status fromJSON(const json::value& v, ModelTemplate& out) {
  tarsen::json::FieldReader r(v, "ModelTemplate", tarsen::json::kStoreRules);
  // id and project_id together name the row that SaveModelTemplate updates; an id of zero makes it
  // insert a new one.
  r.Int("id", out.id)
      .Int("project_id", out.project_id)
      .String("name", out.name)
      .String("provider", out.provider)
      .String("family", out.family)
      .String("architecture", out.architecture)
      .Double("parameters_b", out.parameters_b)
      .String("precision", out.precision)
      .Int("context_tokens", out.context_tokens)
      .Int("kv_heads", out.kv_heads)
      .Int("hidden_size", out.hidden_size)
      .Int("layers", out.layers)
      .String("repository_url", out.repository_url)
      .String("description", out.description)
      .Parsed("created_at", "time.Time", internal::checkTime)
      .Parsed("updated_at", "time.Time", internal::checkTime)
      // Quantizations in a template body are accepted and not kept.
      .Array("quantizations");
  return r.status();
}

// ---- System defaults ----

namespace {

// The row id 1, or nothing when it is missing.
Result<std::optional<SystemDefaults>> readSystemDefaults(Db& db) {
  TRY_ASSIGN(Stmt s, db.prepare("SELECT language, theme, timezone, kube_resources_base_url, "
                                "updated_at FROM system_defaults WHERE id=1"));
  TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<SystemDefaults>{};
  Row r(s);
  SystemDefaults d;
  d.language = r.text();
  d.theme = r.text();
  d.timezone = r.text();
  d.kube_resources_base_url = r.text();
  TRY_ASSIGN(d.updated_at, r.time());
  // Fills in the returned value only; the stored row keeps its empty URL.
  if (d.kube_resources_base_url.empty()) {
    d.kube_resources_base_url = std::string(kBuiltinResourcesBaseURL);
  }
  return std::optional<SystemDefaults>{std::move(d)};
}

}  // namespace

// Reads first and takes the writer lock only when the row is missing, so the usual call never
// waits for the writer.
Result<SystemDefaults> Settings::GetSystemDefaults() {
  {
    // The braces end the Reader before the WriterLock is taken, so the method does not hold a
    // reader while it waits for the writer.
    TRY_ASSIGN(Reader rd, parts_.reader());
    TRY_ASSIGN(std::optional<SystemDefaults> found, readSystemDefaults(rd.db()));
    if (found) return std::move(*found);
  }
  // The seeded row is missing: put it back on the writer, unless another
  // thread did meanwhile.
  WriterLock lock(parts_);
  // The second look has to happen under the lock. The INSERT below has no ON CONFLICT clause, so
  // if two threads had both found the row missing, the later one would fail on id 1.
  TRY_ASSIGN(std::optional<SystemDefaults> found, readSystemDefaults(*parts_.db));
  if (found) return std::move(*found);
  // Initialised by position: language, theme, timezone, base URL, update time.
  SystemDefaults d{std::string(kSystemDefaultsSeed[0]), std::string(kSystemDefaultsSeed[1]),
                   std::string(kSystemDefaultsSeed[2]), std::string(kBuiltinResourcesBaseURL),
                   NowUTC()};
  TRY(parts_.db->exec(
      "INSERT INTO system_defaults (id, language, theme, timezone, kube_resources_base_url, "
      "updated_at) VALUES (1, ?, ?, ?, ?, ?)",
      d.language, d.theme, d.timezone, d.kube_resources_base_url, d.updated_at));
  return d;
}

Result<SystemDefaults> Settings::SaveSystemDefaults(const SystemDefaults& in) {
  WriterLock lock(parts_);
  // Works on a copy, whose time replaces whatever the caller passed in.
  SystemDefaults d = in;
  d.updated_at = NowUTC();
  // Only the URL is filled in here. A blank language, theme or timezone is stored as given, and
  // stays so until ensureDefaultSystemDefaults refills it.
  if (TrimASCIISpace(d.kube_resources_base_url).empty()) {
    d.kube_resources_base_url = std::string(kBuiltinResourcesBaseURL);
  }
  // The upsert also creates the row when it is missing, so no earlier GetSystemDefaults call is
  // needed.
  TRY(parts_.db->exec(
      "INSERT INTO system_defaults (id, language, theme, timezone, kube_resources_base_url, "
      "updated_at) VALUES (1, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "language=excluded.language, theme=excluded.theme, timezone=excluded.timezone, "
      "kube_resources_base_url=excluded.kube_resources_base_url, updated_at=excluded.updated_at",
      d.language, d.theme, d.timezone, d.kube_resources_base_url, d.updated_at));
  return d;
}

// ---- Dictionaries ----

Result<std::vector<DictionaryConfig>> Settings::ListDictionaryConfigs() {
  // Declared before the statement, so it is destroyed after it: the statement is finished while
  // its connection is still held. The other queries here keep the same order.
  TRY_ASSIGN(Reader rd, parts_.reader());
  // Formatting inserts only the constant column list; values from callers are bound to
  // placeholders instead.
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM dictionary_configs ORDER BY key",
                                                 kDictionaryColumns)));
  return collect(s, scanDictionaryConfig);
}

// The key is matched as given, without trimming, while SaveDictionaryConfig stores a trimmed one.
// No matching row gives ErrNotFound.
Result<DictionaryConfig> Settings::GetDictionaryConfig(std::string_view key) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM dictionary_configs WHERE key=?",
                                                 kDictionaryColumns)));
  s.bindAll(key);
  return scanOne(s, scanDictionaryConfig, ErrNotFound);
}

Result<DictionaryConfig> Settings::SaveDictionaryConfig(const DictionaryConfig& d) {
  // Checks and clean-up come before the lock, so bad input is refused without waiting for the
  // writer.
  std::string key(TrimASCIISpace(d.key));
  if (key.empty()) return Err("dictionary key is required");
  // An empty value becomes an empty object, so it passes the JSON check instead of being refused.
  std::string value = d.value_json.empty() ? "{}" : d.value_json;
  if (!internal::isValidJSON(value)) return Err("value_json must be valid JSON");
  std::string name(TrimASCIISpace(d.name));
  if (name.empty()) name = key;
  WriterLock lock(parts_);
  // On an existing key, default_value_json and system are not updated, whatever the caller passed.
  // The stored default must survive, since ensureDictionary compares the value with it to tell
  // whether the value was edited.
  TRY(parts_.db->exec(
      "INSERT INTO dictionary_configs (key, name, value_json, default_value_json, system, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET name=excluded.name, "
      "value_json=excluded.value_json, updated_at=excluded.updated_at",
      key, name, value, d.default_value_json, d.system, NowUTC()));
  // Reading the row back supplies the id and the stored default, which may differ from those in d.
  // This takes a reader while the writer lock is held, so reader() must stay usable in that state.
  return GetDictionaryConfig(key);
}

// ---- System scripts ----

Result<std::vector<SystemScript>> Settings::ListSystemScripts() {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM system_scripts ORDER BY id, key",
                                                 kScriptColumns)));
  return collect(s, scanSystemScript);
}

Result<SystemScript> Settings::GetSystemScript(std::string_view key) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(
                         fmt::format("SELECT {} FROM system_scripts WHERE key=?", kScriptColumns)));
  s.bindAll(key);
  return scanOne(s, scanSystemScript, ErrNotFound);
}

Result<SystemScript> Settings::UpdateSystemScriptContent(std::string_view key,
                                                         std::string_view content) {
  std::string k(TrimASCIISpace(key));
  if (k.empty()) return Err("script key is required");
  // Trimming serves only this test; the content is stored with its surrounding spaces and line
  // breaks.
  if (TrimASCIISpace(content).empty()) return Err("script content is required");
  WriterLock lock(parts_);
  // default_content is left alone, so an edited script differs from it and
  // ensureDefaultSystemScripts keeps the edit. Saving text equal to the default makes the script
  // follow the build again. A row whose system flag is not 1 is not matched and counts as not
  // found.
  TRY(parts_.db->exec("UPDATE system_scripts SET content=?, updated_at=? WHERE key=? AND system=1",
                      content, NowUTC(), k));
  // changes() reports on the latest write of this connection, so it has to be read before another
  // statement writes and while the lock is held.
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return GetSystemScript(k);
}

// ---- Model configurations ----

Result<std::vector<ModelConfig>> Settings::ListModelConfigs() {
  TRY_ASSIGN(Reader rd, parts_.reader());
  // The default configuration comes first, as 1 sorts before 0 in descending order, then the most
  // recently updated; the id settles equal times.
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM model_configs ORDER BY is_default "
                                                 "DESC, updated_at DESC, id DESC",
                                                 internal::columnList(modelConfigFields()))));
  return collect(s, scanModelConfig);
}

Result<ModelConfig> Settings::GetModelConfigByUID(std::string_view uid) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM model_configs WHERE uid=?",
                                                 internal::columnList(modelConfigFields()))));
  s.bindAll(uid);
  return scanOne(s, scanModelConfig, ErrNotFound);
}

// Inserts when id is 0 and updates otherwise. The default flag is first written with the other
// fields; setDefaultModelConfigLocked then clears it on the other rows, called in its Locked form
// because this method already holds the writer lock.
Result<ModelConfig> Settings::SaveModelConfig(const ModelConfig& in) {
  WriterLock lock(parts_);
  ModelConfig m = in;
  Time now = NowUTC();
  // The uid is the clock's tick count behind a prefix, so a count of 1700000000000 gives
  // mc-1700000000000. An update does not rewrite the stored uid, and the final read goes by uid,
  // so a caller updating a row must pass the uid it already has.
  if (m.uid.empty()) m.uid = fmt::format("mc-{}", now.time_since_epoch().count());
  if (m.headers_json.empty()) m.headers_json = "{}";
  m.updated_at = now;
  if (m.id != 0) {
    TRY(internal::updateFields(*parts_.db, "model_configs", m, modelConfigFields()));
  } else {
    // Set for new rows only, since an update leaves created_at out.
    m.created_at = now;
    TRY(internal::insertFields(*parts_.db, "model_configs", m, modelConfigFields()));
    m.id = parts_.db->lastInsertRowid();
  }
  // The row is saved either way; a failure to move the default flag is not
  // the save's failure.
  if (m.is_default) (void)internal::setDefaultModelConfigLocked(parts_, m.uid);
  // Read after the default flag has been moved, so the result shows the flag as it ended up.
  return GetModelConfigByUID(m.uid);
}

Status Settings::DeleteModelConfig(std::string_view uid) {
  WriterLock lock(parts_);
  // Deleting the default configuration promotes no other one; the table is then without a default
  // until one is set.
  TRY(parts_.db->exec("DELETE FROM model_configs WHERE uid=?", uid));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

Status Settings::SetDefaultModelConfig(std::string_view uid) {
  WriterLock lock(parts_);
  return internal::setDefaultModelConfigLocked(parts_, uid);
}

// The caller must already hold the writer lock. Clearing and setting share one transaction, so a
// failure in between cannot leave the table without its default.
Status internal::setDefaultModelConfigLocked(StoreParts& parts, std::string_view uid) {
  TRY_ASSIGN(Tx tx, parts.db->begin());
  TRY(parts.db->exec("UPDATE model_configs SET is_default=0"));
  TRY(parts.db->exec("UPDATE model_configs SET is_default=1, updated_at=? WHERE uid=?", NowUTC(),
                     uid));
  // Counts the second UPDATE only. For an unknown uid the return drops tx without a commit, which
  // undoes the clearing: if A was the default, it still is.
  if (parts.db->changes() == 0) return Err(ErrNotFound);
  return tx.commit();
}

Status Settings::ClearModelConfigAPIKey(std::string_view uid) {
  WriterLock lock(parts_);
  // Empties the key but keeps the row, so its other settings and its default flag stay.
  TRY(parts_.db->exec("UPDATE model_configs SET api_key_encrypted='', updated_at=? WHERE uid=?",
                      NowUTC(), uid));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

// ---- Model templates and quantizations ----

Result<std::vector<ModelTemplate>> Settings::ListModelTemplates(int64_t project_id) {
  // This reader stays held during the loop below, where each ListModelQuantizations call takes a
  // reader of its own.
  TRY_ASSIGN(Reader rd, parts_.reader(true));
  std::vector<ModelTemplate> out;
  {
    // The inner block finishes the template statement before the quantization queries start.
    TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM model_templates WHERE "
                                                   "project_id=? ORDER BY updated_at DESC, id DESC",
                                                   kTemplateColumns)));
    s.bindAll(project_id);
    TRY_ASSIGN(out, collect(s, scanModelTemplate));
  }
  for (auto& t : out) {
    // One query per template: three templates cost four queries in all. A failed one is dropped
    // and the template is returned with an empty list, so an empty list does not prove that there
    // are no quantizations.
    auto qs = ListModelQuantizations(t.id);
    if (qs) t.quantizations = std::move(*qs);
  }
  return out;
}

Result<ModelTemplate> Settings::GetModelTemplate(int64_t project_id, int64_t template_id) {
  TRY_ASSIGN(Reader rd, parts_.reader(true));
  ModelTemplate t;
  {
    // Both ids must match, so a template asked for under another project is ErrNotFound.
    TRY_ASSIGN(Stmt s, rd.db().prepare(
                           fmt::format("SELECT {} FROM model_templates WHERE project_id=? AND id=?",
                                       kTemplateColumns)));
    s.bindAll(project_id, template_id);
    TRY_ASSIGN(t, scanOne(s, scanModelTemplate, ErrNotFound));
  }
  // As in the list, a failure here does not fail the call; the template comes back without
  // quantizations.
  auto qs = ListModelQuantizations(t.id);
  if (qs) t.quantizations = std::move(*qs);
  return t;
}

// Quantizations held in t are not written; SaveModelQuantization stores them one at a time.
Result<ModelTemplate> Settings::SaveModelTemplate(const ModelTemplate& t) {
  WriterLock lock(parts_);
  Time now = NowUTC();
  int64_t id = t.id;
  if (id != 0) {
    // project_id is part of the condition and not of the SET list, so a save cannot move a
    // template to another project. When nothing matches, the UPDATE still succeeds and the
    // GetModelTemplate call at the end reports ErrNotFound.
    TRY(parts_.db->exec(
        "UPDATE model_templates SET name=?, provider=?, family=?, architecture=?, parameters_b=?, "
        "precision=?, context_tokens=?, kv_heads=?, hidden_size=?, layers=?, repository_url=?, "
        "description=?, updated_at=? WHERE project_id=? AND id=?",
        t.name, t.provider, t.family, t.architecture, t.parameters_b, t.precision, t.context_tokens,
        t.kv_heads, t.hidden_size, t.layers, t.repository_url, t.description, now, t.project_id,
        id));
  } else {
    TRY(parts_.db->exec(
        "INSERT INTO model_templates (project_id, name, provider, family, architecture, "
        "parameters_b, precision, context_tokens, kv_heads, hidden_size, layers, repository_url, "
        "description, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        t.project_id, t.name, t.provider, t.family, t.architecture, t.parameters_b, t.precision,
        t.context_tokens, t.kv_heads, t.hidden_size, t.layers, t.repository_url, t.description, now,
        now));
    // Taken right after the INSERT, before another insert on this connection can change it.
    id = parts_.db->lastInsertRowid();
  }
  return GetModelTemplate(t.project_id, id);
}

Status Settings::DeleteModelTemplate(int64_t project_id, int64_t template_id) {
  WriterLock lock(parts_);
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  // This delete does not look at the project; the next one does, and it has to run last so that
  // changes() counts the template and not its quantizations.
  TRY(parts_.db->exec("DELETE FROM model_quantizations WHERE template_id=?", template_id));
  TRY(parts_.db->exec("DELETE FROM model_templates WHERE project_id=? AND id=?", project_id,
                      template_id));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);  // tx rolls back: quantizations stay
  return tx.commit();
}

Result<std::vector<ModelQuantization>> Settings::ListModelQuantizations(int64_t template_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  // Fewest bits first, then by name, so a 4-bit entry precedes an 8-bit one. A template id that
  // matches nothing gives an empty list, not an error.
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM model_quantizations WHERE "
                                                 "template_id=? ORDER BY bits ASC, name",
                                                 kQuantizationColumns)));
  s.bindAll(template_id);
  return collect(s, scanModelQuantization);
}

Result<ModelQuantization> Settings::GetModelQuantization(int64_t template_id,
                                                         int64_t quantization_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format(
                         "SELECT {} FROM model_quantizations WHERE template_id=? AND id=?",
                         kQuantizationColumns)));
  // Bound in the order of the placeholders: template first, then quantization. Both are 64-bit
  // ids, so swapping them would compile and look up the wrong row.
  s.bindAll(template_id, quantization_id);
  return scanOne(s, scanModelQuantization, ErrNotFound);
}

Result<ModelQuantization> Settings::SaveModelQuantization(const ModelQuantization& q) {
  WriterLock lock(parts_);
  Time now = NowUTC();
  int64_t id = q.id;
  if (id != 0) {
    // template_id only selects the row, so a quantization stays with its template. An id that does
    // not belong to that template changes nothing, and the final read then returns ErrNotFound.
    TRY(parts_.db->exec(
        "UPDATE model_quantizations SET name=?, method=?, bits=?, format=?, precision=?, "
        "repository_url=?, description=?, updated_at=? WHERE template_id=? AND id=?",
        q.name, q.method, q.bits, q.format, q.precision, q.repository_url, q.description, now,
        q.template_id, id));
  } else {
    // now is bound twice, so a new row starts with equal creation and update times.
    TRY(parts_.db->exec(
        "INSERT INTO model_quantizations (template_id, name, method, bits, format, precision, "
        "repository_url, description, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        q.template_id, q.name, q.method, q.bits, q.format, q.precision, q.repository_url,
        q.description, now, now));
    id = parts_.db->lastInsertRowid();
  }
  return GetModelQuantization(q.template_id, id);
}

Status Settings::DeleteModelQuantization(int64_t template_id, int64_t quantization_id) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec("DELETE FROM model_quantizations WHERE template_id=? AND id=?", template_id,
                      quantization_id));
  // Zero rows means that the id is unknown or belongs to another template; the caller gets the
  // same error for both.
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

}  // namespace tarsen::store
