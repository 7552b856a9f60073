// A client process of the mirror, for the tests that run several at once:
//   mirror_refresh refresh HOME SERVER WORKSPACE
//     one refresh; prints "id=<ID> changed=<0|1> stale=<0|1>" and, after a failure,
//     "error=<text>"; exit code 1 on failure
//   mirror_refresh read HOME SERVER WORKSPACE COUNT
//     COUNT reads of the current snapshot as a hook reads it (pointer, then the files);
//     prints "reads=<n> whole=<n> torn=<n> none=<n>"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "httpc/httpc.h"
#include "mirror/mirror.h"
#include "snapshot/snapshot.h"

namespace {

using namespace palvero;

int Refresh(const std::string& home, const std::string& server, const std::string& workspace) {
  auto transport = std::make_shared<httpc::Client>();
  mirror::Manager mirrors =
      mirror::New(home, mirror::NewHTTPClientWithClient(transport, std::chrono::seconds(30)));
  mirror::Refreshed r = mirrors.RefreshIfNeeded({}, server, workspace);
  std::printf("id=%s changed=%d stale=%d\n", r.state.ID.c_str(), r.state.Changed ? 1 : 0,
              r.state.Stale ? 1 : 0);
  if (r.error) {
    std::printf("error=%s\n", r.error->message().c_str());
    return 1;
  }
  return 0;
}

int Read(const std::string& home, const std::string& server, const std::string& workspace,
         int count) {
  mirror::Manager mirrors = mirror::New(home, std::nullopt);
  int whole = 0, torn = 0, none = 0;
  for (int i = 0; i < count; ++i) {
    auto state = mirrors.Pointer(server, workspace);
    if (!state) {
      ++none;
      continue;
    }
    auto files = snapshot::ReadFiles(state->Path);
    if (files && snapshot::ComputeID(*files) == state->ID) {
      ++whole;
    } else {
      ++torn;
      std::fprintf(stderr, "torn read of %s: %s\n", state->Path.c_str(),
                   files ? "content differs" : files.error().message().c_str());
    }
  }
  std::printf("reads=%d whole=%d torn=%d none=%d\n", count, whole, torn, none);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "refresh") return Refresh(args[1], args[2], args[3]);
  if (args.size() == 5 && args[0] == "read") {
    return Read(args[1], args[2], args[3], std::atoi(args[4].c_str()));
  }
  std::fprintf(stderr,
               "usage: mirror_refresh refresh HOME SERVER WORKSPACE\n"
               "       mirror_refresh read HOME SERVER WORKSPACE COUNT\n");
  return 2;
}
