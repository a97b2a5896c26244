/*
 * Lists and creates projects for the collection path, and reads, changes, deletes, archives and
 * restores a single one by its uid. A request for one project first passes through handleProject,
 * which checks the role, decodes the uid and picks a rule from the route table; the rule then runs
 * with that uid as its scope. The rules check no role themselves, so they rely on that opening.
 * Helpers that refuse a request, such as decode and withinBounds, have already written the reply,
 * so callers just return.
 */
#include "api/projects.hpp"
#include "api/frame.hpp"
#include "platform/text_bounds.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"

namespace tarsen::api {
namespace {

struct projectCreateRequest {
  static constexpr std::string_view kJSONName = "projectCreateRequest";
  std::string uid;
  std::string name;
  std::string description;
  void readFields(json::FieldReader& f) {
    f.String("uid", uid).String("name", name).String("description", description);
  }
};

// Plain strings cannot tell a missing description from an empty one, so an update replaces both
// fields instead of merging them.
struct projectUpdateRequest {
  static constexpr std::string_view kJSONName = "projectUpdateRequest";
  std::string name;
  std::string description;
  void readFields(json::FieldReader& f) {
    f.String("name", name).String("description", description);
  }
};

// The shared text bounds; the description is measured trimmed, as stored.
bool withinBounds(ResponseWriter& w, std::string_view uid, std::string_view name,
                  std::string_view description) {
  return withinTextBounds(w,
                          {nameText("project name", name), nameText("project uid", uid),
                           descriptionText("project description", TrimUnicodeSpace(description))});
}

}  // namespace

void handleProjects(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  if (r.method == "GET") {
    // Only the exact text "true" includes deleted projects; "1" or "TRUE" lists without them.
    Result<std::vector<store::Project>> projects =
        store.projects().ListProjects(r.Query("include_deleted") == "true");
    if (!projects) {
      writeError(w, projects.error());
      return;
    }
    json::array out;
    for (const store::Project& p : *projects) out.push_back(store::toJSON(p));
    writeJSON(w, 200, out);
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  // The role is checked after the method, so a signed-in non-admin gets 405 for PUT but 403 for
  // POST.
  if (user->role != store::kRoleAdmin) {
    writeErrorText(w, 403, "Admin role required");
    return;
  }
  projectCreateRequest req;
  if (!decode(w, r, req)) return;
  std::string uid = slugUID(req.uid);
  std::string name(TrimUnicodeSpace(req.name));
  if (name.empty()) {
    writeErrorText(w, 400, "project name is required");
    return;
  }
  // The uid is optional: when the one sent slugs to nothing, it is derived from the name. That may
  // come out empty too, hence the second check.
  if (uid.empty()) uid = slugUID(name);
  if (uid.empty()) {
    writeErrorText(w, 400, "project uid is required");
    return;
  }
  // Bounds are checked on the slugged uid and the trimmed name, the values that reach the store,
  // not on the text as sent.
  if (!withinBounds(w, uid, name, req.description)) return;
  Result<store::Project> project =
      store.projects().CreateProject(uid, name, TrimUnicodeSpace(req.description));
  if (!project) {
    // Any refused create answers 400, a database failure included.
    writeError(w, 400, project.error());
    return;
  }
  writeJSON(w, 201, store::toJSON(*project));
}

Opened<ProjectScope> handleProject(Frame& f, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r, store::kRoleAdmin)) return std::nullopt;
  // The path is split before it is decoded, so an escaped slash stays inside the uid: the part
  // "a%2Fb" is one segment and decodes to "a/b".
  const std::vector<PathPart> parts = rawParts(subtreeRest(r.path, kProjectsPrefix));
  if (parts[0]->empty()) {
    notFoundText(w);
    return std::nullopt;
  }
  Result<std::string> uid = decodeSegment(*parts[0]);
  if (!uid) {
    writeErrorText(w, 400, "invalid project uid");
    return std::nullopt;
  }
  // The match is handed on even when no rule fits; Bound::call in routes.cpp passes it to
  // runSubtree together with the scope.
  return SubtreeOpening<ProjectScope>{matchSubtree(projectRoutes(), parts),
                                      ProjectScope{std::move(*uid)}};
}

void getProject(store::Store& store, ResponseWriter& w, const Request&, const ProjectScope& scope) {
  // The uid is looked up as decoded, without the slugging that creation applies. Any lookup error
  // answers 404, not just a missing project.
  Result<store::Project> project = store.projects().GetProjectByUID(scope.uid);
  if (!project) {
    writeError(w, 404, project.error());
    return;
  }
  writeJSON(w, 200, store::toJSON(*project));
}

void updateProject(store::Store& store, ResponseWriter& w, const Request& r,
                   const ProjectScope& scope) {
  projectUpdateRequest req;
  if (!decode(w, r, req)) return;
  std::string name(TrimUnicodeSpace(req.name));
  if (name.empty()) {
    writeErrorText(w, 400, "project name is required");
    return;
  }
  // The uid comes from the path and does not change here, so an empty one fills its place in the
  // check.
  if (!withinBounds(w, "", name, req.description)) return;
  Result<store::Project> project =
      store.projects().UpdateProject(scope.uid, name, TrimUnicodeSpace(req.description));
  if (!project) {
    writeError(w, 404, project.error());
    return;
  }
  writeJSON(w, 200, store::toJSON(*project));
}

namespace {

// Any refused change answers 400, "not found" and a database failure included.
void answerChange(ResponseWriter& w, const Status& st) {
  if (!st) {
    writeError(w, 400, st.error());
    return;
  }
  writeJSON(w, 200, okResponse());
}

}  // namespace

void deleteProject(store::Store& store, ResponseWriter& w, const Request&,
                   const ProjectScope& scope) {
  answerChange(w, store.projects().DeleteProject(scope.uid));
}

void archiveProject(store::Store& store, ResponseWriter& w, const Request&,
                    const ProjectScope& scope) {
  answerChange(w, store.projects().ArchiveProject(scope.uid));
}

void restoreProject(store::Store& store, ResponseWriter& w, const Request&,
                    const ProjectScope& scope) {
  answerChange(w, store.projects().RestoreProject(scope.uid));
}

}  // namespace tarsen::api
