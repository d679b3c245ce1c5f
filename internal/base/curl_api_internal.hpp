// The libcurl functions the HTTP client uses, as one table. On Linux the
// library is opened at the first request, so a process that makes none
// never maps libcurl and the long chain of libraries it pulls in (TLS,
// Kerberos, LDAP, SSH, ...). Thread-safe: the table is filled once.
#pragma once

#include <curl/curl.h>

#include <string>

namespace rodiravo::base {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads and initialises libcurl once for the process (it stays loaded):
// "" when the table is ready, else why it is not ("load libcurl: ...").
const std::string& LoadCurl();

// The table; only after LoadCurl() returned "".
const CurlApi& Curl();

}  // namespace rodiravo::base
