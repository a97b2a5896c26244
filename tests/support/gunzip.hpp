// The bytes a gzip body stands for, for tests that check compressed replies.
// Header-only so that only the suites linking zlib pay for it.
#pragma once

#include <zlib.h>

#include <string>

namespace tarsen::testing {

// The inflated body, or "<bad gzip>" when it is not one whole gzip member.
inline std::string Gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<bad gzip>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<bad gzip>";
}

}  // namespace tarsen::testing
