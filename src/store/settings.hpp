// Global settings and the model catalog: system defaults, dictionary
// configurations, system scripts, model endpoint configurations, and the per-
// project model templates with their quantizations. Records, JSON forms (and,
// for the records that request bodies carry, the reverse conversion). The
// queries are methods of its room, Settings (Store::settings()), implemented in
// settings.cpp.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tarsen::store {

// The built-in resources base URL (config.hpp): the column default, the seed,
// and the fallback for a blank value.
using config::kBuiltinResourcesBaseURL;

struct SystemDefaults {
  std::string language;
  std::string theme;
  std::string timezone;
  std::string kube_resources_base_url;
  Time updated_at{};
};

struct DictionaryConfig {
  int64_t id = 0;
  std::string key;
  std::string name;
  std::string value_json;          // always valid JSON once stored
  std::string default_value_json;  // set only when the row is created
  bool system = false;             // set only when the row is created
  Time updated_at{};
};

struct SystemScript {
  int64_t id = 0;
  std::string key;
  std::string name;
  std::string overview_zh;
  std::string overview_en;
  std::string description_zh;
  std::string description_en;
  std::string content;          // the template in force
  std::string default_content;  // the built-in template
  bool system = false;
  Time updated_at{};
};

struct ModelConfig {
  int64_t id = 0;
  std::string uid;
  std::string name;
  std::string protocol;
  std::string base_url;
  std::string model;
  std::string api_key_encrypted;  // never serialised
  std::string headers_json;       // "{}" when none
  bool is_default = false;
  Time created_at{};
  Time updated_at{};
};

struct ModelQuantization {
  int64_t id = 0;
  int64_t template_id = 0;
  std::string name;
  std::string method;
  int bits = 0;
  std::string format;
  std::string precision;
  std::string repository_url;
  std::string description;
  Time created_at{};
  Time updated_at{};
};

struct ModelTemplate {
  int64_t id = 0;
  int64_t project_id = 0;
  std::string name;
  std::string provider;
  std::string family;
  std::string architecture;
  double parameters_b = 0;
  std::string precision;
  int64_t context_tokens = 0;
  int kv_heads = 0;
  int hidden_size = 0;
  int layers = 0;
  std::string repository_url;
  std::string description;
  Time created_at{};
  Time updated_at{};
  std::vector<ModelQuantization> quantizations;  // filled on read; no column
};

boost::json::value toJSON(const SystemDefaults& d);
boost::json::value toJSON(const DictionaryConfig& d);
boost::json::value toJSON(const SystemScript& s);
boost::json::value toJSON(const ModelConfig& m);  // without the sealed API key
boost::json::value toJSON(const ModelQuantization& q);
boost::json::value toJSON(const ModelTemplate& t);  // "quantizations" only when not empty

// Request bodies that carry these records. Keys of the JSON form are read
// into the record (a missing or null key leaves the field as it was, unknown
// keys are ignored); a key with a value of the wrong type, or a time that is
// not RFC 3339, is an error naming the key. Texts that hold JSON
// (value_json, default_value_json) must be JSON strings. quantizations and the
// times are read but not kept.
Status fromJSON(const boost::json::value& v, SystemDefaults& out);
Status fromJSON(const boost::json::value& v, DictionaryConfig& out);
Status fromJSON(const boost::json::value& v, ModelTemplate& out);
Status fromJSON(const boost::json::value& v, ModelQuantization& out);

namespace internal {
class StoreParts;
}

// The settings room (Store::settings()): system defaults, dictionaries, system
// scripts and the model catalog. Thread rules and errors: store.hpp.
class Settings {
 public:
  explicit Settings(internal::StoreParts& parts) : parts_(parts) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Inserts the seeded row when missing; a blank stored URL reads as the built-in one.
  Result<SystemDefaults> GetSystemDefaults();
  // Returns the values written (a blank URL becomes the built-in one).
  Result<SystemDefaults> SaveSystemDefaults(const SystemDefaults& d);
  Result<std::vector<DictionaryConfig>> ListDictionaryConfigs();  // by key
  Result<DictionaryConfig> GetDictionaryConfig(std::string_view key);
  // "dictionary key is required", "value_json must be valid JSON". An existing
  // key changes only name, value and time.
  Result<DictionaryConfig> SaveDictionaryConfig(const DictionaryConfig& d);
  Result<std::vector<SystemScript>> ListSystemScripts();  // by id, then key
  Result<SystemScript> GetSystemScript(std::string_view key);
  // "script key is required", "script content is required"; ErrNotFound also
  // for a script that is not a system script.
  Result<SystemScript> UpdateSystemScriptContent(std::string_view key, std::string_view content);

  // Default first, then updated_at newest first, then id highest first.
  Result<std::vector<ModelConfig>> ListModelConfigs();
  Result<ModelConfig> GetModelConfigByUID(std::string_view uid);
  // Inserts (id 0; a blank uid becomes "mc-<unix nanoseconds>") or updates by id.
  Result<ModelConfig> SaveModelConfig(const ModelConfig& m);
  Status DeleteModelConfig(std::string_view uid);
  Status SetDefaultModelConfig(std::string_view uid);  // the only default afterwards
  Status ClearModelConfigAPIKey(std::string_view uid);

  Result<std::vector<ModelTemplate>> ListModelTemplates(int64_t project_id);
  Result<ModelTemplate> GetModelTemplate(int64_t project_id, int64_t template_id);
  Result<ModelTemplate> SaveModelTemplate(const ModelTemplate& t);  // quantizations ignored
  Status DeleteModelTemplate(int64_t project_id, int64_t template_id);
  Result<std::vector<ModelQuantization>> ListModelQuantizations(int64_t template_id);
  Result<ModelQuantization> GetModelQuantization(int64_t template_id, int64_t quantization_id);
  Result<ModelQuantization> SaveModelQuantization(const ModelQuantization& q);
  Status DeleteModelQuantization(int64_t template_id, int64_t quantization_id);

 private:
  internal::StoreParts& parts_;
};

}  // namespace tarsen::store
