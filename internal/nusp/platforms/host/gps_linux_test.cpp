// The GNSS status file is read only when it is safe: a regular file of
// root's or this user's, writable by no one else, not a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/nusp/platforms/host/gps.hpp"

namespace rodiravo::nusp::platforms {
namespace {

TEST(GPSStatus, FilesOnlyWhenSafe) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("h43-gps-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string good = (dir / "good").string(), shared = (dir / "shared").string(), link = (dir / "link").string();
  std::ofstream(good) << "lat=1\nlon=2\n";
  std::ofstream(shared) << "lat=3\nlon=4\n";
  ::chmod(good.c_str(), 0644);
  ::chmod(shared.c_str(), 0666);
  fs::create_symlink(good, link);
  fs::create_directories(dir / "adir");
  EXPECT_NE(gpsFromStatusFile(good), nullptr);
  EXPECT_EQ(gpsFromStatusFile(shared), nullptr);
  EXPECT_EQ(gpsFromStatusFile(link), nullptr);
  EXPECT_EQ(gpsFromStatusFile((dir / "adir").string()), nullptr);
  EXPECT_EQ(gpsFromStatusFile((dir / "missing").string()), nullptr);
  if (::geteuid() == 0) {
    const std::string other = (dir / "other").string();
    std::ofstream(other) << "lat=5\nlon=6\n";
    ASSERT_EQ(::chown(other.c_str(), 4242, 4242), 0);
    EXPECT_EQ(gpsFromStatusFile(other), nullptr);
  }
  // The first usable file wins and names itself.
  auto g = gpsFromFile({(dir / "missing").string(), shared, good});
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->modemPath, good);
  EXPECT_EQ(g->source, "file");
  EXPECT_EQ(g->protocol, "file");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
