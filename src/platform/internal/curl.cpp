#include "platform/internal/curl.hpp"

#include <mutex>

namespace tarsen {
namespace {

// curl_global_init is not thread-safe, and must run before the first handle.
void globalInit() {
  static std::once_flag once;
  // A failed initialisation shows as handles that cannot be made.
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlEasy::CurlEasy() {
  globalInit();
  h_ = curl_easy_init();
}

CurlEasy::~CurlEasy() {
  if (h_ != nullptr) curl_easy_cleanup(h_);
}

CurlURL::CurlURL() {
  globalInit();
  u_ = curl_url();
}

CurlURL::~CurlURL() { curl_url_cleanup(u_); }

std::string CurlURL::part(CURLUPart which, unsigned flags) const {
  char* out = nullptr;
  std::string text;
  if (u_ != nullptr && curl_url_get(u_, which, &out, flags) == CURLUE_OK && out != nullptr) {
    text = out;
  }
  curl_free(out);
  return text;
}

}  // namespace tarsen
