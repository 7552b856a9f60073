#pragma once

// The client of the workspace server's shared-file routes: list, look up, change and delete
// files; upload a local file or text through the resumable upload in chunks of 8 MiB with
// the whole content's SHA-256 declared first; download into a local file through a temporary
// file with ranged resumption, verified by size and SHA-256; read a small text file inline.
//
//   transfer::Client c{.HTTP = transport, .Server = binding.Server,
//                      .Workspace = binding.Workspace, .Agent = "amy"};
//   auto info = c.UploadFile(stop, "/tmp/report.pdf", {.Path = "~amy/report.pdf"});
//   auto got = c.Download(stop, "~team/a.md", "/work/p/a.md", /*overwrite=*/false);
//
// Every request acts for one agent and runs under a watchdog instead of an overall deadline
// (see watchdog.h); the HTTP client must have no time limit of its own. Failures that another
// attempt may mend are retried within a chunk of an upload, and across a whole download;
// stopping the token ends any request or pause at once. A Client holds no state between
// calls and is not changed by them; each call runs one request at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "files/names.h"
#include "files/records.h"
#include "httpc/httpc.h"
#include "transfer/errors.h"

namespace palvero::transfer {

using namespace std::chrono_literals;

inline constexpr base::Duration DefaultHeaderTimeout = 120s;
inline constexpr base::Duration DefaultIdleTimeout = 60s;
inline constexpr int DefaultRetries = 4;
inline constexpr base::Duration kDefaultRetryDelay = 500ms;
// The most of a JSON reply that is decoded, and of an error reply that is read.
inline constexpr size_t maxJSONBytes = 33554432;
inline constexpr size_t maxErrorBytes = 4096;

inline constexpr std::string_view kAgentHeader = "X-Palvero-Agent";
inline constexpr std::string_view kSha256Header = "X-Palvero-Sha256";

// What an upload carries besides its content.
struct Upload {
  std::string Path;          // "~home/rel"
  std::string ExpectedHash;  // of the file being replaced; empty when creating
  std::optional<std::vector<std::string>> Readers;  // absent: not given; empty: the owner only
  std::optional<int64_t> ExpiresIn;                 // hours; absent: not given
  std::vector<std::string> Notify;
  std::string Message;
};

// What a download or an inline read got.
struct Downloaded {
  std::string Path;  // the shared file asked for
  int64_t Size = 0;
  std::string SHA256;   // of the bytes received
  std::string SavedTo;  // the local file written; empty for an inline read
};

struct InlineText {
  std::string Text;
  Downloaded File;
};

struct Client {
  // What carries every request to the bound server (plain or over the tailnet).
  std::shared_ptr<httpc::RoundTripper> HTTP;
  std::string Server;  // the binding's server URL: http, https or tailnet
  std::string Workspace;
  std::string Agent;                // sent in X-Palvero-Agent
  base::Duration HeaderTimeout{0};  // until a reply's head; <= 0: DefaultHeaderTimeout
  base::Duration IdleTimeout{0};    // between pieces of a reply; <= 0: DefaultIdleTimeout
  int Retries = 0;                  // failures tolerated; <= 0: DefaultRetries
  base::Duration RetryDelay{0};     // unit of the pause between attempts; <= 0: 500 ms
  // The client home: local files in it, once every link is resolved, are never read or
  // written, since it holds keys that no upload may carry off and no download may replace.
  // Empty: no folder is kept out.
  std::string ClientHome;

  base::Result<std::vector<files::Info>> List(std::stop_token stop, std::string_view prefix,
                                              std::string_view scope, std::string_view query) const;
  // The file whose path equals `path` regardless of case; none when there is no such file.
  base::Result<std::optional<files::Info>> Lookup(std::stop_token stop,
                                                  std::string_view path) const;
  base::Result<files::Info> Patch(std::stop_token stop, std::string_view path,
                                  const files::Patch& patch) const;
  base::Result<> Delete(std::stop_token stop, std::string_view path,
                        std::string_view expected_hash) const;
  base::Result<files::Info> UploadFile(std::stop_token stop, const std::string& local_path,
                                       const Upload& upload) const;
  base::Result<files::Info> UploadBytes(std::stop_token stop, std::string_view content,
                                        const Upload& upload) const;
  // Saves the file at `target`; an existing file there is replaced only with `overwrite`,
  // and only once the whole content arrived and its digest checked out.
  base::Result<Downloaded> Download(std::stop_token stop, std::string_view path,
                                    const std::string& target, bool overwrite) const;
  // A UTF-8 text file of at most 65536 bytes, verified by its digest.
  base::Result<InlineText> ReadText(std::stop_token stop, std::string_view path) const;

  // Building blocks, public for their tests.
  struct Call;
  struct Reply {
    int status = 0;
    http::Headers header;
    std::string body;
  };
  base::Result<std::string> endpoint(
      std::string_view resource,
      const std::vector<std::pair<std::string, std::string>>& query) const;
  base::Result<Reply> send(std::stop_token stop, Call& call) const;
  // What an upload reads its content from: bytes in memory or a local file.
  class Source;

 private:
  base::Duration headerTimeout() const;
  base::Duration idleTimeout() const;
  int retries() const;
  base::Duration retryDelay() const;
  base::Result<> pause(std::stop_token stop, int failures) const;
  base::Result<files::Info> upload(std::stop_token stop, Source& source,
                                   const Upload& upload) const;
  base::Result<> fetch(std::stop_token stop, std::string_view path, int file,
                       const std::string& shown, Downloaded& got) const;
};

// The first byte and the total size of a "Content-Range" value ("bytes 5-9/10"); anything
// else is the permanent failure "server sent Content-Range %q".
base::Result<std::pair<int64_t, int64_t>> parseContentRange(std::string_view value);

// A local path as the client takes it: not empty and holding no NUL byte, which the system
// would silently treat as the path's end.
base::Result<> checkLocalPath(std::string_view path);

// Refuses `real`, a path with every link resolved, when it lies in `protected_dir` (resolved
// as far as it exists; empty: nothing is refused). `shown` is the path as the caller wrote it.
base::Result<> checkOutside(const std::string& real, const std::string& protected_dir,
                            const std::string& shown);

// The path with every link resolved as far as it exists, the rest kept as written.
base::Result<std::string> resolveExisting(const std::string& path);

}  // namespace palvero::transfer
