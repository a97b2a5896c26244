// Clusters, their nodes and their activated components: the records and their
// JSON form. The queries are methods of Store (store.hpp), implemented in
// clusters.cpp.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"

namespace tarsen::store {

struct Cluster {
  int64_t id = 0;
  int64_t project_id = 0;
  std::string name;
  std::string description;
  std::optional<std::vector<std::string>> tags;  // absent: stored "null", shown as null
  std::string status;                            // "registered" when saved blank
  std::string config_json;                       // "{}" when saved blank
  std::string maintenance_json;                  // never serialised; "{}" when saved blank
  Time created_at{};
  Time updated_at{};
};

struct Node {
  int64_t id = 0;
  int64_t cluster_id = 0;
  std::string ip{};
  std::optional<std::vector<std::string>> roles{};  // absent: stored "null"
  std::string ssh_user{};
  int ssh_port = 0;
  std::string auth_type{};                // "key" when saved blank
  std::string ssh_password_encrypted{};   // never serialised
  std::string sudo_password_encrypted{};  // never serialised
  std::string ssh_private_key_path{};
  bool sudo = false;
  bool is_maintenance = false;
  std::string xpu_mode{};
  std::string xpu_type{};
  std::string status{};
  std::string check_report_json{};  // "{}" when none
  std::string storage_plan_json{};  // "{}" when none
  std::optional<Time> checked_at{};
  std::optional<Time> initialized_at{};
};

struct Component {
  int64_t id = 0;
  int64_t cluster_id = 0;
  std::string name;
  std::string variant;  // empty for a component without variants
  std::string status;
  std::string config_json;  // stored as given
};

boost::json::value toJSON(const Cluster& c);  // without maintenance_json
boost::json::value toJSON(const Node& n);     // without the sealed passwords
boost::json::value toJSON(const Component& c);

// Whether one of the node's roles, trimmed, equals `role` without regard to case.
bool nodeHasRole(const Node& n, std::string_view role);

}  // namespace tarsen::store
