#include "support/test_videos.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/temp_dir.h"

namespace tessaro_protocol::testing {
namespace {

// Threads: any; `mu` guards `made` and the making of files.
struct Videos {
  std::mutex mu;
  ScopedTempDir dir{"tessaro-videos"};
  std::map<std::string, std::vector<std::string>> made;  // name -> ffmpeg args
};

Videos& SharedVideos() {
  static Videos videos;
  return videos;
}

}  // namespace

const std::filesystem::path& TestVideoDir() { return SharedVideos().dir.path(); }

std::string GeneratedVideo(const std::string& name, const std::vector<std::string>& args) {
  Videos& v = SharedVideos();
  const std::string path = (v.dir / name).string();
  std::lock_guard lock(v.mu);
  if (auto it = v.made.find(name); it != v.made.end()) {
    // Two tests asking for one name with different videos in mind would
    // otherwise get whichever was made first.
    EXPECT_EQ(it->second, args) << name << " was made from other ffmpeg arguments";
    return path;
  }
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  try {
    RunCommand(argv, (v.dir / (name + ".log")).string());
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << "cannot make " << name << ": " << e.what();
    return path;
  }
  v.made.emplace(name, args);
  return path;
}

std::string TestPatternVideo(int seconds) {
  return GeneratedVideo("test_pattern_" + std::to_string(seconds) + "s.mp4",
                        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t",
                         std::to_string(seconds), "-c:v", "mpeg4"});
}

std::string MissingVideo() { return (TestVideoDir() / "missing.mp4").string(); }

}  // namespace tessaro_protocol::testing
