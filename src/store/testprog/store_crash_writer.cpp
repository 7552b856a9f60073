// Storms message writes through a Store on the given data directory, for a test that kills
// it mid-write. Each line on standard output names one write the store has confirmed:
//   "post <n> <ID>"  message n is in the inbox of its recipient
//   "ack <ID>"       that message has moved into the archive
// Message n's recipient and content follow from n alone (CrashMessage), so the test can
// check every confirmed file whole.

#include <cstdio>
#include <string>

#include "logging/logging.h"
#include "store/store.h"
#include "store/testprog/crash_message.h"

int main(int argc, char** argv) {
  using palvero::store::CrashMessage;
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_crash_writer <data-dir> <workspace>\n");
    return 2;
  }
  // Warnings only: a line per write would drown the test's output.
  palvero::logging::LogConfig log = palvero::logging::DefaultLogConfig();
  log.Level = palvero::logging::LevelWarn;
  (void)palvero::logging::Init(&log);
  auto store = palvero::store::NewStore(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  (*store)->EnablePersistence();
  const std::string workspace = argv[2];
  // Bounded, so a writer whose test died does not run for ever.
  for (int n = 0; n < 100000; ++n) {
    const auto m = CrashMessage(n);
    auto id =
        (*store)->messages().postMessage(workspace, m.recipient, "", "", m.content, "writer", "");
    if (!id) {
      std::fprintf(stderr, "post %d: %s\n", n, id.error().message().c_str());
      return 1;
    }
    std::printf("post %d %s\n", n, id->c_str());
    std::fflush(stdout);
    if (n % 3 == 0) {
      if (auto r = (*store)->messages().AcknowledgeMessage(workspace, *id, m.recipient); !r) {
        std::fprintf(stderr, "ack %s: %s\n", id->c_str(), r.error().message().c_str());
        return 1;
      }
      std::printf("ack %s\n", id->c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
