// Registry sources: global (not per project) records with sealed credentials,
// shown without their secrets, and the sync that replaces a source's stored
// catalog with what the registry lists now.
#include "api/image_sources.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame.hpp"
#include "api/replies.hpp"
#include "images/registry_catalog.hpp"
#include "security/secrets.hpp"
#include "store/images.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"

namespace tarsen::api {
namespace {

constexpr std::string_view kSourcePrefix = "/api/image-sources/";
constexpr std::string_view kMask = "********";
constexpr std::string_view kProviders[] = {"aliyun", "aws",    "azure",  "custom",
                                           "google", "harbor", "huawei", "tencent"};

// Lowers ASCII letters only, whatever the locale, so the bytes of a UTF-8 character pass through
// unchanged.
std::string lowerTrim(std::string_view s) {
  std::string out(TrimUnicodeSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds a provider word to one of kProviders: " Harbor " becomes "harbor", while an empty or
// unlisted word becomes "custom" and is not refused.
std::string normalizeImageSourceProvider(std::string_view provider) {
  std::string p = lowerTrim(provider);
  for (std::string_view known : kProviders) {
    if (p == known) return p;
  }
  return "custom";
}

// The mask has a fixed length, so it tells that a secret is stored but nothing about its size.
std::string maskedPresence(std::string_view sealed) {
  return TrimUnicodeSpace(sealed).empty() ? "" : std::string(kMask);
}

// The body of create and change. password and bearer_token distinguish an
// absent key (keep the stored secret) from a present one, even "" (replace).
struct imageSourceRequest {
  static constexpr std::string_view kJSONName = "imageSourceRequest";
  std::string name, provider, registry_url, auth_type, username;
  std::optional<std::string> password, bearer_token;
  bool tls_skip_verify = false;
  void readFields(json::FieldReader& f) {
    f.String("name", name)
        .String("provider", provider)
        .String("registry_url", registry_url)
        .String("auth_type", auth_type)
        .String("username", username)
        .Bool("tls_skip_verify", tls_skip_verify);
    readSecret(f, "password", password);
    readSecret(f, "bearer_token", bearer_token);
  }
  // A JSON null counts as an absent key, so it keeps the stored secret, while "" sets `out` and
  // replaces it. A value that does not decode is left to the caller's reader.ok() check, which
  // comes before any secret is used.
  static void readSecret(json::FieldReader& f, std::string_view key,
                         std::optional<std::string>& out) {
    const json::value* v = f.Find(key);
    if (v == nullptr || v->is_null()) return;
    std::string text;
    f.String(key, text);
    out = std::move(text);
  }
};

// Builds the record to save without storing it. It starts from `existing`, so the id, the times
// and the secrets the body leaves out carry over, but the other request fields are replaced whole:
// a change that omits name is refused, and one that omits tls_skip_verify sets it to false. Create
// passes an empty record.
Result<store::ImageSource> imageSourceFromRequest(security::Secrets& secrets, const Request& r,
                                                  const store::ImageSource& existing) {
  // The decoder gets a throwaway writer because the handlers turn the returned error into the one
  // reply the client sees.
  NilWriter nil;
  std::optional<json::value> body = decodeValue(nil, r);
  if (!body) return Err("invalid json", ErrorKind::invalid);
  imageSourceRequest req;
  json::FieldReader reader(*body, imageSourceRequest::kJSONName);
  req.readFields(reader);
  if (!reader.ok()) return Err("invalid json", ErrorKind::invalid);

  store::ImageSource src = existing;
  src.name = std::string(TrimUnicodeSpace(req.name));
  src.provider = normalizeImageSourceProvider(req.provider);
  std::string_view url = TrimUnicodeSpace(req.registry_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // With the trailing slashes gone, "host/v2//" is stored as "host/v2". A value of slashes alone
  // ends up empty and is caught by the required check below.
  src.registry_url = std::string(url);
  src.auth_type = lowerTrim(req.auth_type);
  if (src.auth_type.empty()) src.auth_type = "none";
  src.username = std::string(TrimUnicodeSpace(req.username));
  src.tls_skip_verify = req.tls_skip_verify;
  if (src.name.empty() || src.registry_url.empty()) {
    return Err("name and registry_url are required", ErrorKind::invalid);
  }
  // The bounds and the URL check run on the trimmed values, the same text that is stored.
  TRY(checkTextBounds({nameText("image source name", src.name),
                       nameText("image source username", src.username),
                       descriptionText("registry_url", src.registry_url)}));
  TRY(images::checkRegistryURL(src.registry_url));
  if (src.auth_type != "none" && src.auth_type != "basic" && src.auth_type != "bearer") {
    return Err("auth_type must be none, basic or bearer", ErrorKind::invalid);
  }
  // Tests whether the key was present, not whether the text is empty; without it, src keeps the
  // sealed value copied from `existing`.
  if (req.password) {
    TRY_ASSIGN(src.password_encrypted, secrets.encrypt(*req.password));
  }
  if (req.bearer_token) {
    TRY_ASSIGN(src.bearer_token_encrypted, secrets.encrypt(*req.bearer_token));
  }
  // Must come after the two encrypt steps: a body with auth_type "none" and a password would
  // otherwise store that password. Switching to "none" also drops secrets kept from before, so
  // switching back needs them sent again.
  if (src.auth_type == "none") {
    src.password_encrypted.clear();
    src.bearer_token_encrypted.clear();
  }
  return src;
}

// The only shape in which these handlers send a source out. Sealed values are reduced to a flag
// and a mask, so a field added to the record stays private until it is added here.
json::value publicImageSource(const store::ImageSource& src) {
  json::object o;
  o["id"] = src.id;
  o["name"] = src.name;
  // Normalised again on the way out, so a stored word outside kProviders is still shown as
  // "custom".
  o["provider"] = normalizeImageSourceProvider(src.provider);
  o["registry_url"] = src.registry_url;
  o["auth_type"] = src.auth_type;
  o["username"] = src.username;
  o["tls_skip_verify"] = src.tls_skip_verify;
  o["has_password"] = !TrimUnicodeSpace(src.password_encrypted).empty();
  o["password_masked"] = maskedPresence(src.password_encrypted);
  o["has_bearer_token"] = !TrimUnicodeSpace(src.bearer_token_encrypted).empty();
  o["bearer_token_masked"] = maskedPresence(src.bearer_token_encrypted);
  o["created_at"] = FormatRFC3339(src.created_at);
  o["updated_at"] = FormatRFC3339(src.updated_at);
  // A source with no recorded sync time shows null, so the key is present either way.
  if (src.last_sync_at) {
    o["last_sync_at"] = FormatRFC3339(*src.last_sync_at);
  } else {
    o["last_sync_at"] = nullptr;
  }
  o["last_sync_error"] = src.last_sync_error;
  json::SortKeys(o);
  return o;
}

json::array publicImageSources(const std::vector<store::ImageSource>& list) {
  json::array out;
  out.reserve(list.size());
  for (const auto& src : list) out.push_back(publicImageSource(src));
  return out;
}

// The source's catalog as the registry lists it now, with its secrets opened
// only for the length of the read.
Result<std::vector<store::ImageCatalogItem>> syncRegistryCatalog(security::Secrets& secrets,
                                                                 const Request&, ResponseWriter& w,
                                                                 const store::ImageSource& src) {
  images::RegistryAccess access;
  access.registry_url = src.registry_url;
  access.auth_type = src.auth_type;
  access.username = src.username;
  access.tls_skip_verify = src.tls_skip_verify;
  // Ties the registry read to the client's connection, so the read can be told to stop once nobody
  // waits for the answer.
  access.stop = w.ClientGoneToken();
  // Opens just the secret the auth type uses, and none for "none". A failed decrypt returns here,
  // before the registry is contacted.
  if (src.auth_type == "basic") {
    TRY_ASSIGN(access.password, secrets.decrypt(src.password_encrypted));
  } else if (src.auth_type == "bearer") {
    TRY_ASSIGN(access.bearer_token, secrets.decrypt(src.bearer_token_encrypted));
  }
  TRY_ASSIGN(std::vector<images::RegistryTag> tags, images::readRegistryCatalog(access));
  std::vector<store::ImageCatalogItem> items;
  items.reserve(tags.size());
  // One item per tag: a repository with three tags gives three items. The strings are moved out,
  // so `tags` must not be read after this loop.
  for (images::RegistryTag& t : tags) {
    store::ImageCatalogItem item;
    item.source_id = src.id;
    item.repository = std::move(t.repository);
    item.tag = std::move(t.tag);
    items.push_back(std::move(item));
  }
  return items;
}

void handleSync(store::Store& store, security::Secrets& secrets, ResponseWriter& w,
                const Request& r, int64_t id) {
  auto src = store.images().GetImageSource(id);
  if (!src) return writeError(w, 404, src.error());
  auto items = syncRegistryCatalog(secrets, r, w, *src);
  if (!items) {
    // The failure is recorded on the source; the previous catalog and its
    // sync time stay as they were.
    (void)store.images().ReplaceImageCatalog(id, {}, items.error().text());
    return writeError(w, 502, items.error());
  }
  // The empty error text marks success. A registry that lists nothing also comes this way: the
  // catalog is replaced by an empty one and the reply has count 0.
  if (auto st = store.images().ReplaceImageCatalog(id, *items, ""); !st) {
    return writeError(w, st.error());
  }
  writeJSON(w, 200, json::object{{"count", static_cast<int64_t>(items->size())}, {"ok", true}});
}

}  // namespace

void handleImageSources(Frame& f, store::Store& store, security::Secrets& secrets,
                        ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  if (r.method == "GET") {
    auto list = store.images().ListImageSources();
    if (!list) return writeError(w, list.error());
    return writeJSON(w, 200, publicImageSources(*list));
  }
  // The method is checked before the role, so a non-admin's PUT gets 405 and a non-admin's POST
  // gets 403. Listing needs just a signed-in user.
  if (r.method != "POST") return methodNotAllowed(w);
  if (user->role != store::kRoleAdmin) return writeErrorText(w, 403, "Admin role required");
  auto src = imageSourceFromRequest(secrets, r, store::ImageSource{});
  // Any refused save answers 400, a missing row or a database failure included.
  if (!src) return writeError(w, 400, src.error());
  auto saved = store.images().SaveImageSource(*src);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 201, publicImageSource(*saved));
}

// Opens a path under one source for the route table. The role is carried in the scope and not
// enforced here, because listing the catalog is open to any signed-in user; each changing
// operation must check scope.admin itself.
Opened<ImageSourceScope> handleImageSource(Frame& f, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return std::nullopt;
  const std::vector<PathPart> parts = rawParts(subtreeRest(r.path, kSourcePrefix));
  // An empty first part, as in "/api/image-sources/", is 404, while "/api/image-sources/abc" is
  // 400 below.
  if (parts[0]->empty()) {
    notFoundText(w);
    return std::nullopt;
  }
  Result<int64_t> id = parseInt64(*parts[0]);
  if (!id) {
    writeErrorText(w, 400, "invalid image source id");
    return std::nullopt;
  }
  // The id is parsed before the route is matched, so a bad id answers 400 even when the rest of
  // the path fits no route.
  return SubtreeOpening<ImageSourceScope>{matchSubtree(imageSourceRoutes(), parts),
                                          ImageSourceScope{user->role == store::kRoleAdmin, *id}};
}

void updateImageSource(store::Store& store, security::Secrets& secrets, ResponseWriter& w,
                       const Request& r, const ImageSourceScope& scope) {
  if (!scope.admin) return writeErrorText(w, 403, "Admin role required");
  auto existing = store.images().GetImageSource(scope.id);
  if (!existing) return writeError(w, 404, existing.error());
  // Passing the stored record is what lets a change without password or bearer_token keep the
  // sealed values.
  auto src = imageSourceFromRequest(secrets, r, *existing);
  if (!src) return writeError(w, 400, src.error());
  // Any refused save answers 400, a missing row or a database failure included.
  src->id = scope.id;
  auto saved = store.images().SaveImageSource(*src);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 200, publicImageSource(*saved));
}

void deleteImageSource(store::Store& store, ResponseWriter& w, const Request&,
                       const ImageSourceScope& scope) {
  if (!scope.admin) return writeErrorText(w, 403, "Admin role required");
  // Any failure of the delete answers 404, not just a missing row.
  if (auto st = store.images().DeleteImageSourceWithCatalog(scope.id); !st) {
    return writeError(w, 404, st.error());
  }
  writeJSON(w, 200, okResponse());
}

// Reads the stored catalog without contacting the registry, so it shows the result of the last
// successful sync. There is no role check, and the source itself is not looked up first.
void listImageSourceCatalog(store::Store& store, ResponseWriter& w, const Request&,
                            const ImageSourceScope& scope) {
  auto items = store.images().ListImageCatalog(scope.id);
  if (!items) return writeError(w, items.error());
  json::array out;
  out.reserve(items->size());
  for (const auto& i : *items) out.push_back(store::toJSON(i));
  writeJSON(w, 200, out);
}

void syncImageSource(store::Store& store, security::Secrets& secrets, ResponseWriter& w,
                     const Request& r, const ImageSourceScope& scope) {
  // Here the role comes before the method, so a non-admin gets 403 whatever the method, and an
  // admin's GET gets 405.
  if (!scope.admin) return writeErrorText(w, 403, "Admin role required");
  if (r.method != "POST") return methodNotAllowed(w);
  handleSync(store, secrets, w, r, scope.id);
}

}  // namespace tarsen::api
