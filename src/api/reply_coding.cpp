#include "api/reply_coding.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "api/console_files.hpp"
#include "platform/strings.hpp"

namespace tarsen::api {

namespace {

// Half of a SHA-256 digest names a reply well enough and keeps the header short.
constexpr size_t kTagDigestBytes = 16;

std::string bodyTag(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kTagDigestBytes);
  for (size_t i = 0; i < kTagDigestBytes && i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

// The digests of the last large replies by request target, kept with their
// bytes. A console polls the same large views over and over, and most polls
// find them unchanged: a reply whose bytes equal the kept ones takes the kept
// digest, for the price of a comparison instead of a digest, and a reply
// that is the very shared text kept (WriteShared) for not even that. Bytes
// are compared, not a fingerprint of them, so a changed reply always gets its
// own digest. The oldest entry goes first once kTagMemoBytes are held.
class TagMemo {
 public:
  // `shared`, when set, holds `body`.
  std::string Digest(const std::string& target, const std::string& body,
                     const std::shared_ptr<const std::string>& shared) {
    if (body.size() < kTagMemoMinBytes || body.size() > kTagMemoBytes) return bodyTag(body);
    std::shared_ptr<const Entry> kept;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(target);
      if (it != entries_.end()) {
        it->second.used = ++clock_;
        kept = it->second.entry;
      }
    }
    if (kept && ((shared && kept->body == shared) || *kept->body == body)) return kept->digest;
    auto fresh = std::make_shared<const Entry>(
        Entry{shared ? shared : std::make_shared<const std::string>(body), bodyTag(body)});
    std::lock_guard lock(mu_);
    auto [it, inserted] = entries_.try_emplace(target);
    if (!inserted) bytes_ -= it->second.entry->body->size();
    it->second = Slot{fresh, ++clock_};
    bytes_ += body.size();
    while (bytes_ > kTagMemoBytes) {
      auto oldest = entries_.begin();
      for (auto i = entries_.begin(); i != entries_.end(); ++i) {
        if (i->second.used < oldest->second.used) oldest = i;
      }
      bytes_ -= oldest->second.entry->body->size();
      entries_.erase(oldest);
    }
    return fresh->digest;
  }

 private:
  struct Entry {
    std::shared_ptr<const std::string> body;
    std::string digest;
  };
  struct Slot {
    std::shared_ptr<const Entry> entry;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Slot> entries_;  // guarded by mu_
  size_t bytes_ = 0;                               // guarded by mu_
  uint64_t clock_ = 0;                             // guarded by mu_
};

// The entity tag as the header writes it: the digest (and a suffix that
// tells a coding apart) in double quotes.
std::string quotedTag(std::string_view digest, std::string_view suffix = "") {
  std::string out;
  out.reserve(digest.size() + suffix.size() + 2);
  out.push_back('"');
  out.append(digest);
  out.append(suffix);
  out.push_back('"');
  return out;
}

bool isJSON(const http::Headers& h) {
  const std::string type = h.Get("Content-Type");
  return std::string_view(type).starts_with("application/json");
}

// Task log replies can run to the whole log and are read in parts; they keep
// the form their handler gives them.
bool passesThrough(const Request& r) {
  return r.path.starts_with("/api/tasks/") && r.path.ends_with("/logs");
}

// Holds a JSON reply until the handler returns; anything else goes straight
// to the connection's writer.
class CodingWriter final : public ResponseWriter {
 public:
  CodingWriter(ResponseWriter& inner, TagMemo& tags) : inner_(inner), tags_(tags) {}

  http::Headers& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    if (status_ || through_) return;
    if (!isJSON(inner_.Header())) {
      through_ = true;
      inner_.WriteHeader(status);
      return;
    }
    status_ = status;
  }

  bool Write(std::string_view data) override {
    if (!status_ && !through_) WriteHeader(200);
    if (through_) return inner_.Write(data);
    Unshare();
    body_.append(data);
    return true;  // held like the connection's own writer holds a whole reply
  }

  bool WriteOwned(std::string data) override {
    if (!status_ && !through_) WriteHeader(200);
    if (through_) return inner_.WriteOwned(std::move(data));
    Unshare();
    if (body_.empty()) {
      body_ = std::move(data);
    } else {
      body_.append(data);
    }
    return true;
  }

  bool WriteStatic(std::string_view data) override {
    if (!status_ && !through_) WriteHeader(200);
    if (through_) return inner_.WriteStatic(data);
    Unshare();
    body_.append(data);
    return true;
  }

  bool WriteShared(std::shared_ptr<const std::string> data) override {
    if (!status_ && !through_) WriteHeader(200);
    if (through_) return inner_.WriteShared(std::move(data));
    if (data == nullptr) return true;
    if (body_.empty() && !shared_) {
      shared_ = std::move(data);
      return true;
    }
    return Write(*data);
  }

  bool Flush() override {
    if (!through_) {
      // A stream: what was held goes out as it stands.
      Unshare();
      through_ = true;
      if (status_) inner_.WriteHeader(*status_);
      if (!body_.empty() && !inner_.WriteOwned(std::exchange(body_, {}))) return false;
    }
    return inner_.Flush();
  }

  std::stop_token ClientGoneToken() override { return inner_.ClientGoneToken(); }

  Status TakeOver(const http::TakeOverFn& fn) override {
    through_ = true;
    return inner_.TakeOver(fn);
  }

  // Sends the held reply, tagged and compressed as the request allows.
  void Finish(const Request& r) {
    if (through_ || !status_) return;
    http::Headers& h = inner_.Header();
    const std::string& body = shared_ ? *shared_ : body_;
    const bool compressible = body.size() >= kMinGzipBytes;
    const bool gzip = compressible && acceptsGzip(r.Header("Accept-Encoding"));
    if (compressible) h.Set("Vary", "Accept-Encoding");
    if (*status_ == 200 && (r.method == "GET" || r.method == "HEAD")) {
      const std::string digest = tags_.Digest(r.target, body, shared_);
      const std::string tag = quotedTag(digest);
      const std::string gzip_tag = compressible ? quotedTag(digest, "-gzip") : "";
      h.Set("ETag", gzip ? gzip_tag : tag);
      if (noneMatchHits(r.Header("If-None-Match"), tag, gzip_tag)) {
        h.Del("Content-Type");
        inner_.WriteHeader(304);
        return;
      }
    }
    std::string packed = gzip ? gzipBytes(body) : std::string();
    if (!packed.empty()) {
      h.Set("Content-Encoding", "gzip");
    } else if (gzip) {
      // zlib refused (out of memory): the plain bytes are still a good reply.
      h.Set("ETag", quotedTag(bodyTag(body)));
    }
    inner_.WriteHeader(*status_);
    if (body.empty()) return;
    if (!packed.empty()) {
      inner_.WriteOwned(std::move(packed));
    } else if (shared_) {
      inner_.WriteShared(std::move(shared_));
    } else {
      inner_.WriteOwned(std::move(body_));
    }
  }

 private:
  // A held shared body becomes this writer's own once more is written to it.
  void Unshare() {
    if (!shared_) return;
    body_ = *shared_;
    shared_.reset();
  }

  ResponseWriter& inner_;
  TagMemo& tags_;
  std::optional<int> status_;  // set while a JSON reply is held
  bool through_ = false;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // the body as given, while body_ is empty
};

}  // namespace

struct GzipStream::State {
  z_stream z{};
  bool started = false;  // deflateInit2 succeeded: deflateEnd is owed
  bool ok = false;       // more parts may follow
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {
  // 16 + window bits asks zlib for the gzip wrapper rather than zlib's own.
  state_->started = deflateInit2(&state_->z, kGzipLevel, Z_DEFLATED, 16 + MAX_WBITS, 8,
                                 Z_DEFAULT_STRATEGY) == Z_OK;
  state_->ok = state_->started;
}

GzipStream::~GzipStream() {
  if (state_->started) deflateEnd(&state_->z);
}

std::string GzipStream::Pack(std::string_view data, bool last) {
  if (!state_->ok) return {};
  z_stream& z = state_->z;
  // A flush of a part adds a few bytes beyond the bound of its data.
  std::string out(deflateBound(&z, uLong(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  size_t used = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = uInt(out.size() - used);
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    used = out.size() - z.avail_out;
    if (rc == Z_STREAM_END || (!last && rc == Z_OK && z.avail_out > 0)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      state_->ok = false;
      return {};
    }
    out.resize(2 * out.size());
  }
  out.resize(used);
  if (last) state_->ok = false;
  return out;
}

std::string gzipBytes(std::string_view data) { return GzipStream().Pack(data, true); }

http::Handler jsonReplyCoding(http::Handler next) {
  auto tags = std::make_shared<TagMemo>();
  return [next = std::move(next), tags](ResponseWriter& w, const Request& r) {
    if (!r.path.starts_with("/api/") || passesThrough(r)) return next(w, r);
    CodingWriter coded(w, *tags);
    next(coded, r);
    coded.Finish(r);
  };
}

}  // namespace tarsen::api
