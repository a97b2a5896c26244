#include "store/seeds.hpp"

#include "platform/time.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {

Status ensureDefaultProject(Store& store) {
  Time now = NowUTC();
  return store.withDb([&](Db& db) {
    return db.exec(
        "INSERT INTO projects (uid, name, description, status, created_at, updated_at) "
        "VALUES (?, ?, '', 'active', ?, ?) ON CONFLICT(uid) DO NOTHING",
        kDefaultProjectUID, kDefaultProjectName, now, now);
  });
}

// The remaining seeds are not written yet: the system defaults row is also
// created by the first GetSystemDefaults.
Status ensureDefaultSystemDefaults(Store&) { return Ok(); }
Status ensureDefaultDictionaryConfigs(Store&) { return Ok(); }
Status ensureDefaultSystemScripts(Store&) { return Ok(); }

}  // namespace tarsen::store
