/*
 * Fills one table of libcurl function pointers at run time, with dlopen and dlsym in place of
 * linking. LoadCurl does this once, building a local table that reaches gCurl only after each
 * symbol was found and curl's global init succeeded. Curl hands out gCurl unchecked, so callers
 * need an empty string from LoadCurl first.
 */
#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include "internal/base/curl_api_internal.hpp"

namespace rodiravo::base {

namespace {

// Static storage starts zeroed, so the pointers stay null until LoadCurl succeeds.
CurlApi gCurl;
std::once_flag gCurlOnce;
std::string gCurlError;  // written once, under gCurlOnce

template <typename Fn>
bool curlSymbol(void* lib, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  if (!fn) gCurlError = std::string("load libcurl: no symbol ") + name;
  return fn != nullptr;
}

}  // namespace

const std::string& LoadCurl() {
  std::call_once(gCurlOnce, [] {
    // The run-time name of Debian's libcurl4 (never closed: its global
    // state lives as long as the process).
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // dlerror may return null, which must not be appended to a std::string.
      const char* why = dlerror();
      gCurlError = std::string("load libcurl: ") + (why ? why : "unknown error");
      return;
    }
    CurlApi api{};
    // The chain stops at the first missing symbol, so gCurlError names that one.
    if (!curlSymbol(lib, api.global_init, "curl_global_init") || !curlSymbol(lib, api.easy_init, "curl_easy_init") ||
        !curlSymbol(lib, api.easy_reset, "curl_easy_reset") ||
        !curlSymbol(lib, api.easy_cleanup, "curl_easy_cleanup") ||
        !curlSymbol(lib, api.easy_setopt, "curl_easy_setopt") ||
        !curlSymbol(lib, api.easy_getinfo, "curl_easy_getinfo") ||
        !curlSymbol(lib, api.easy_strerror, "curl_easy_strerror") ||
        !curlSymbol(lib, api.multi_init, "curl_multi_init") ||
        !curlSymbol(lib, api.multi_cleanup, "curl_multi_cleanup") ||
        !curlSymbol(lib, api.multi_add_handle, "curl_multi_add_handle") ||
        !curlSymbol(lib, api.multi_remove_handle, "curl_multi_remove_handle") ||
        !curlSymbol(lib, api.multi_perform, "curl_multi_perform") ||
        !curlSymbol(lib, api.multi_poll, "curl_multi_poll") ||
        !curlSymbol(lib, api.multi_wakeup, "curl_multi_wakeup") ||
        !curlSymbol(lib, api.multi_info_read, "curl_multi_info_read") ||
        !curlSymbol(lib, api.slist_append, "curl_slist_append") ||
        !curlSymbol(lib, api.slist_free_all, "curl_slist_free_all")) {
      // A plain return still completes call_once, so a failure is kept and later calls report it
      // without another try.
      return;
    }
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      // The text comes through the local table, as gCurl is still empty here.
      gCurlError = std::string("load libcurl: ") + api.easy_strerror(rc);
      return;
    }
    gCurl = api;
  });
  return gCurlError;
}

const CurlApi& Curl() { return gCurl; }

}  // namespace rodiravo::base
