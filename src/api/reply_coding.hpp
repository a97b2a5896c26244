// The wire form of the API's JSON replies: an entity tag and gzip.
//
// A JSON reply is held whole until its handler returns. A successful GET
// (or HEAD) gets a strong entity tag made from a digest of its bytes, so a
// console that polls an unchanged list is answered 304 without a body when
// it names the tag in If-None-Match. A reply of at least kMinGzipBytes is
// sent gzip-compressed to a client that accepts gzip, with its own tag
// ("<digest>-gzip") and "Vary: Accept-Encoding"; a smaller one would not
// save its header's worth. Replies that are not JSON, and replies the
// handler turns into a stream (Flush) or a taken-over connection, pass
// through as written, as do the task log replies (long, and read in parts:
// their handler compresses them itself, part by part, with GzipStream).
//
// Threads: each request's state lives on its connection's thread; the
// wrapper keeps only the digests of its last large replies (below), under a
// lock of its own that no digest and no comparison is made under.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tarsen::api {

inline constexpr size_t kMinGzipBytes = 1024;
// Fast over a few megabytes of JSON while keeping most of the saving.
inline constexpr int kGzipLevel = 1;
// A tagged reply of at least kTagMemoMinBytes keeps its bytes and digest, by
// request target, so that the same bytes again are tagged by a comparison;
// the kept replies hold at most kTagMemoBytes in all. Below the minimum the
// digest costs about what the comparison would.
inline constexpr size_t kTagMemoMinBytes = size_t{64} << 10;
inline constexpr size_t kTagMemoBytes = size_t{16} << 20;

// One gzip member (RFC 1952) at kGzipLevel, written in parts: each part's
// bytes are flushed whole, so a reader can decode everything sent so far.
// An empty return is a failure of zlib (out of memory); the member is then
// unusable.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The compressed bytes of `data`; with `last`, the member's end as well.
  std::string Pack(std::string_view data, bool last);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The gzip member of data at kGzipLevel.
std::string gzipBytes(std::string_view data);

// next with its JSON replies tagged and compressed as above.
http::Handler jsonReplyCoding(http::Handler next);

}  // namespace tarsen::api
