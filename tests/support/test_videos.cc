/*
 * Runs ffmpeg on demand and caches the results by file name in one process-wide directory. A
 * lookup, the ffmpeg run and the recording of the name happen under a single lock, so a second
 * caller waits for a finished file. Failures are reported to the running test through gtest, and
 * the path is returned even then.
 */
#include "support/test_videos.h"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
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

// Built on the first call and destroyed at normal process exit, which removes the directory.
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
    // The name stays unrecorded, so the next request runs ffmpeg again; "-y" lets it overwrite a
    // partial file.
    ADD_FAILURE() << "cannot make " << name << ": " << e.what();
    return path;
  }
  v.made.emplace(name, args);
  return path;
}

std::string TestPatternVideo(int seconds) {
  // The length is part of the name, so 2 and 3 seconds become separate entries instead of clashing
  // over their arguments.
  return GeneratedVideo("test_pattern_" + std::to_string(seconds) + "s.mp4",
                        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t",
                         std::to_string(seconds), "-c:v", "mpeg4"});
}

std::string CorruptVideo() {
  // With the header first ("faststart"), everything after the media data box
  // type is frame data.
  const std::string source = GeneratedVideo(
      "faststart_pattern_1s.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1",
                                   "-c:v", "mpeg4", "-movflags", "+faststart"});
  Videos& v = SharedVideos();
  const std::string path = (v.dir / "corrupt.mp4").string();
  // Taken only after GeneratedVideo() has returned: it locks the same non-recursive mutex.
  std::lock_guard lock(v.mu);
  if (v.made.count("corrupt.mp4") != 0) return path;
  std::ifstream in(source, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t mdat = bytes.find("mdat");
  if (mdat == std::string::npos) {
    ADD_FAILURE() << source << " has no media data box";
    return path;
  }
  // The 4 skips the type itself: with "mdat" found at 800, zeros start at 804.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mdat + 4), bytes.end(), '\0');
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the name is recorded.
  std::ofstream(path, std::ios::binary) << bytes;
  v.made.emplace("corrupt.mp4", std::vector<std::string>{source});
  return path;
}

std::string MissingVideo() { return (TestVideoDir() / "missing.mp4").string(); }

}  // namespace tessaro_protocol::testing
