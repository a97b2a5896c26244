#include "api/reply_coding.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <optional>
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
  explicit CodingWriter(ResponseWriter& inner) : inner_(inner) {}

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
    body_.append(data);
    return true;  // held like the connection's own writer holds a whole reply
  }

  bool WriteOwned(std::string data) override {
    if (!status_ && !through_) WriteHeader(200);
    if (through_) return inner_.WriteOwned(std::move(data));
    if (body_.empty()) {
      body_ = std::move(data);
    } else {
      body_.append(data);
    }
    return true;
  }

  bool Flush() override {
    if (!through_) {
      // A stream: what was held goes out as it stands.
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
    const bool compressible = body_.size() >= kMinGzipBytes;
    const bool gzip = compressible && acceptsGzip(r.Header("Accept-Encoding"));
    if (compressible) h.Set("Vary", "Accept-Encoding");
    if (*status_ == 200 && (r.method == "GET" || r.method == "HEAD")) {
      const std::string digest = bodyTag(body_);
      const std::string tag = quotedTag(digest);
      const std::string gzip_tag = compressible ? quotedTag(digest, "-gzip") : "";
      h.Set("ETag", gzip ? gzip_tag : tag);
      if (noneMatchHits(r.Header("If-None-Match"), tag, gzip_tag)) {
        h.Del("Content-Type");
        inner_.WriteHeader(304);
        return;
      }
    }
    std::string packed = gzip ? gzipBytes(body_) : std::string();
    if (!packed.empty()) {
      h.Set("Content-Encoding", "gzip");
    } else if (gzip) {
      // zlib refused (out of memory): the plain bytes are still a good reply.
      h.Set("ETag", quotedTag(bodyTag(body_)));
    }
    inner_.WriteHeader(*status_);
    if (body_.empty()) return;
    inner_.WriteOwned(packed.empty() ? std::move(body_) : std::move(packed));
  }

 private:
  ResponseWriter& inner_;
  std::optional<int> status_;  // set while a JSON reply is held
  bool through_ = false;
  std::string body_;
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
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (!r.path.starts_with("/api/") || passesThrough(r)) return next(w, r);
    CodingWriter coded(w);
    next(coded, r);
    coded.Finish(r);
  };
}

}  // namespace tarsen::api
