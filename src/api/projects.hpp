// /api/projects and /api/projects/{uid}[/archive|/restore]: every signed-in
// user may list projects; administrators create, read one, update, archive,
// restore and (softly) delete them. Handlers run on connection threads and
// share only the store.
#pragma once

#include "api/handler.hpp"
#include "api/path_pattern.hpp"

namespace tarsen::api {

struct ProjectScope;

void handleProjects(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);
// Everything under /api/projects/: Admin only; an empty uid is the plain 404,
// one that does not decode 400, then the project route table (routes.cpp).
Opened<ProjectScope> handleProject(Frame& f, ResponseWriter& w, const Request& r);

inline constexpr std::string_view kProjectsPrefix = "/api/projects/";

struct ProjectScope {
  std::string uid;  // decoded
};
// GET, PATCH and DELETE /api/projects/{uid}; POST .../archive and .../restore.
void getProject(store::Store& store, ResponseWriter& w, const Request& r,
                const ProjectScope& scope);
void updateProject(store::Store& store, ResponseWriter& w, const Request& r,
                   const ProjectScope& scope);
void deleteProject(store::Store& store, ResponseWriter& w, const Request& r,
                   const ProjectScope& scope);
void archiveProject(store::Store& store, ResponseWriter& w, const Request& r,
                    const ProjectScope& scope);
void restoreProject(store::Store& store, ResponseWriter& w, const Request& r,
                    const ProjectScope& scope);
const SubtreeTable<ProjectScope>& projectRoutes();

}  // namespace tarsen::api
