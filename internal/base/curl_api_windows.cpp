/*
 * Serves the same table from functions linked in the usual way, so it is a compile-time constant
 * and only curl's global init is left for LoadCurl to run. That happens once, and its error text,
 * empty on success, is what later calls get again.
 */
#include <mutex>

#include "internal/base/curl_api_internal.hpp"

namespace rodiravo::base {

namespace {

// Linked as usual here: the library ships beside the program.
constexpr CurlApi kCurl{
    &curl_global_init,    &curl_easy_init,          &curl_easy_reset,      &curl_easy_cleanup,
    &curl_easy_setopt,    &curl_easy_getinfo,       &curl_easy_strerror,   &curl_multi_init,
    &curl_multi_cleanup,  &curl_multi_add_handle,   &curl_multi_remove_handle, &curl_multi_perform,
    &curl_multi_poll,     &curl_multi_wakeup,       &curl_multi_info_read, &curl_slist_append,
    &curl_slist_free_all,
};
std::once_flag gCurlOnce;
std::string gCurlError;

}  // namespace

const std::string& LoadCurl() {
  std::call_once(gCurlOnce, [] {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      gCurlError = std::string("load libcurl: ") + curl_easy_strerror(rc);
    }
  });
  return gCurlError;
}

const CurlApi& Curl() { return kCurl; }

}  // namespace rodiravo::base
