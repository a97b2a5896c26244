// The daemon's libcurl handles, for the HTTP client and URL parser of this
// folder only: they take their easy handles and URL parsers from here,
// so that libcurl's process-wide initialisation runs once, before the first
// handle, whoever asks first.
//
// Threads: a handle belongs to one thread at a time; any number of handles
// may be made and used at once on different threads.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tarsen {

// An owned easy handle (reset-able and reused across calls of one read).
// A failed curl_easy_init leaves it empty: check it before use.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  CURL* h_ = nullptr;
};

// An owned URL handle. Out of memory leaves it empty: check it before use.
class CurlURL {
 public:
  CurlURL();
  ~CurlURL();
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;

  CURLU* get() const { return u_; }
  explicit operator bool() const { return u_ != nullptr; }
  // The part as libcurl gives it, "" when it is absent or cannot be read.
  std::string part(CURLUPart which, unsigned flags = 0) const;

 private:
  CURLU* u_ = nullptr;
};

}  // namespace tarsen
