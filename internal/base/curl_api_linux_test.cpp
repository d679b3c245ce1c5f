#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/http_client.hpp"

namespace rodiravo::base {
namespace {

bool curlMapped() {
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// In a fresh process (the death test runs the program again): a client
// alone maps no libcurl, its first request does, and a failed request
// still fails as a request.
TEST(HttpClientLibrary, OpenedAtTheFirstRequestOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HttpClient c;
        if (curlMapped()) std::_Exit(1);
        auto r = c.Do(Background(), {"GET", "http://127.0.0.1:1/", {}, ""});
        if (r || r.error().Text().rfind("Get \"http://127.0.0.1:1/\": ", 0) != 0) std::_Exit(2);
        std::_Exit(curlMapped() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rodiravo::base
