// What a handler under /api/clusters/{key}/... receives from the cluster
// resource router (clusters.cpp): the signed-in user, the request's project,
// the cluster the key names, and the node IP or component name the path
// carries, all decoded and resolved. (The rules under /api/nodes/ and
// /api/components/ receive the same for the configured cluster from their
// own openings, single_cluster.hpp, in their own order.) The router runs the
// common opening of these handlers, in this order, before it calls one:
//   1. the session and role (401 "login required", 403 "Admin role required"),
//   2. the method (405 "method not allowed"),
//   3. the project (404 with its text),
//   4. the cluster by id, then by name, in that project (404 with its text).
// (GET and DELETE /api/clusters/{key} serve readers too: there the project and
// cluster come first, then the method, then the role for DELETE.)
// A handler therefore starts with its own body and status checks.
//
// Every such handler names the parts it uses (handler.hpp), then the writer,
// the request and the scope:
//   void handleX(store::Store& store, ResponseWriter& w, const Request& r,
//                const ClusterScope& scope);
#pragma once

#include <string>

#include "api/handler.hpp"
#include "api/path_pattern.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"

namespace tarsen::api {

struct ClusterScope {
  store::User user;
  store::Project project;
  store::Cluster cluster;  // as read for this request
  std::string node_ip;     // the routes with {ip}: decoded, may contain "/"
  std::string component;   // .../components/{name}/activate: decoded
};

using ClusterHandlerFn = SubtreeHandlerFn<ClusterScope>;

}  // namespace tarsen::api
