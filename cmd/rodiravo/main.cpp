// rodiravo: the agent of the overlay network. main() hands the command word
// to the dispatcher.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  std::string_view word = argc > 1 ? argv[1] : "";
  if (word == "version" || word == "--version" || word == "-v") {
    std::printf("rodiravo %s\n", RODIRAVO_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: rodiravo version\n");
  return 2;
}
