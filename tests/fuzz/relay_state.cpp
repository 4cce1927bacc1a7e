// The relay state file (the relay's identity) as the loader reads it at start-up. The input is
// the file's content; it lives in an in-memory file so that no disk is touched.

#include "control/state.h"
#include "fuzz_check.h"

#include <algorithm>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace kestal;
using namespace kestal::control;

namespace {

// stateFile is one in-memory file, rewritten for each input; its path goes through the same
// open and read as a file on disk.
class StateFile {
public:
  StateFile() : fd_(memfd_create("relay.state", 0)) {
    FUZZ_CHECK(fd_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& Write(std::string_view content) {
    FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n =
          pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<size_t>(n);
    }
    return path_;
  }

private:
  int fd_;
  std::string path_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StateFile file;
  auto loaded = LoadState(file.Write(fuzz::Text(data, size)));
  if (!loaded) {
    return 0;
  }
  // What the relay would write back loads again with the same identity (texts that are not
  // UTF-8 are written with replacement characters, so only the second save must keep them).
  const State first = *loaded;
  auto reloaded = LoadState(file.Write(EncodeState(first)));
  FUZZ_CHECK(reloaded.has_value());
  if (std::ranges::all_of(fuzz::Text(data, size), [](char c) { return (c & 0x80) == 0; })) {
    FUZZ_CHECK(reloaded->RelayID() == first.RelayID() &&
               reloaded->RelaySecret() == first.RelaySecret());
  }
  const State second = *reloaded;
  auto third = LoadState(file.Write(EncodeState(second)));
  FUZZ_CHECK(third.has_value());
  FUZZ_CHECK(third->RelayID() == second.RelayID() && third->RelaySecret() == second.RelaySecret());
  return 0;
}
