// The shared-file routes: listing, change, deletion and content of files, and the three
// steps of an upload. Each handler checks its method and the agent header itself.

#include "server/file_routes.h"

#include <chrono>
#include <optional>

#include "base/strings.h"
#include "http/escape.h"
#include "logging/logging.h"
#include "server/json_body.h"
#include "server/routes.h"
#include "store/shared_files.h"
#include "store/store.h"
#include "workspace/names.h"

namespace palvero::server {
namespace {

constexpr std::string_view kErrHeader = "missing or invalid %s header";
constexpr std::string_view kErrJSONBody = "invalid JSON body: %v";
constexpr std::string_view kErrOffsetQuery = "offset must be a byte count";
constexpr std::string_view kErrChunkRead = "chunk not received in full: %v";
constexpr std::string_view kErrBodyLimit = "the body is larger than the server accepts";
constexpr std::string_view kLogFileError = "http file error error=%v";

constexpr std::string_view kGet = "GET";
constexpr std::string_view kHead = "HEAD";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kPut = "PUT";
constexpr std::string_view kPatch = "PATCH";
constexpr std::string_view kDelete = "DELETE";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Bytes of a JSON request body that are read.
constexpr size_t kMaxFileRequestBytes = 65536;
// One more than a chunk may hold, so that an oversized chunk is seen as such.
constexpr size_t kMaxChunkRead = static_cast<size_t>(files::ChunkSize) + 1;

void BadRequest(const httpd::ExchangePtr& ex, const std::string& text) {
  writeJSON(ex, 400, errorResponse(text));
}

// The agent the request acts for, taken as it stands.
std::optional<std::string> fileAgent(const httpd::ExchangePtr& ex) {
  std::string agent = ex->request().header.Get(kAgentHeader);
  if (!workspace::ValidateAgentSlug(agent)) {
    BadRequest(ex, base::Sprintf(kErrHeader, kAgentHeader));
    return std::nullopt;
  }
  return agent;
}

httpd::Query query(const httpd::ExchangePtr& ex) {
  return httpd::Query::Parse(ex->request().raw_query);
}

std::optional<files::Path> queryFilePath(const httpd::ExchangePtr& ex) {
  auto path = store::parseFilePath(query(ex).Get("path"));
  if (!path) {
    writeFileError(ex, path.error());
    return std::nullopt;
  }
  return std::move(*path);
}

std::optional<nlohmann::ordered_json> decodeFileBody(const httpd::ExchangePtr& ex) {
  auto value = DecodeFirstValue(ex->request().body, kMaxFileRequestBytes);
  if (!value) {
    BadRequest(ex, base::Sprintf(kErrJSONBody, value.error()));
    return std::nullopt;
  }
  return std::move(*value);
}

// A record read from the body; a key of the wrong type is a bad body too.
template <class T>
std::optional<T> BodyRecord(const httpd::ExchangePtr& ex,
                            base::Result<T> (*parse)(const nlohmann::ordered_json&)) {
  std::optional<nlohmann::ordered_json> value = decodeFileBody(ex);
  if (!value) return std::nullopt;
  auto record = parse(*value);
  if (!record) {
    BadRequest(ex, base::Sprintf(kErrJSONBody, record.error()));
    return std::nullopt;
  }
  return std::move(*record);
}

void ListFiles(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
               const std::string& agent) {
  const httpd::Query q = query(ex);
  auto scope = files::ParseScope(q.Get("scope"));
  if (!scope) return BadRequest(ex, scope.error().message());
  auto list = r.store().files().ListFiles(workspace, agent, *scope, q.Get("prefix"), q.Get("q"));
  if (!list) return writeFileError(ex, list.error());
  writeJSON(ex, 200, files::ListResponseJSON(*list));
}

void PatchFile(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
               const std::string& agent) {
  std::optional<files::Path> path = queryFilePath(ex);
  if (!path) return;
  std::optional<files::Patch> patch = BodyRecord<files::Patch>(ex, files::ParsePatch);
  if (!patch) return;
  auto changed = r.store().files().PatchFile(workspace, agent, *path, *patch);
  if (!changed) return writeFileError(ex, changed.error());
  writeJSON(ex, 200, files::InfoJSON(*changed));
}

void deleteFile(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                const std::string& agent) {
  std::optional<files::Path> path = queryFilePath(ex);
  if (!path) return;
  auto deleted =
      r.store().files().DeleteFile(workspace, agent, *path, query(ex).Get("expected_hash"));
  if (!deleted) return writeFileError(ex, deleted.error());
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["deleted"] = path->String();
  writeJSON(ex, 200, reply);
}

// A decimal whole number of at least 0.
std::optional<int64_t> ByteCount(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  if (!base::ParseInt(text, value)) return std::nullopt;
  return value;
}

// A chunk's body as the exchange receives it (whole already, or still arriving).
class ArrivingChunk final : public store::ChunkSource {
 public:
  explicit ArrivingChunk(httpd::Exchange& ex) : ex_(ex), size_(ex.body_size()) {}
  size_t size() const override { return size_; }
  base::Result<std::string_view> Await(size_t n) override { return ex_.AwaitBody(n); }

 private:
  httpd::Exchange& ex_;
  const size_t size_;
};

void WriteChunk(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                const std::string& agent, const std::string& upload) {
  std::optional<int64_t> offset = ByteCount(query(ex).Get("offset"));
  if (!offset) return BadRequest(ex, std::string(kErrOffsetQuery));
  const httpd::Request& req = ex->request();
  base::Result<files::UploadState> state;
  if (req.body_too_large) {
    std::string_view bytes = req.body;
    if (bytes.size() > kMaxChunkRead) bytes = bytes.substr(0, kMaxChunkRead);
    // A body the server cut short below the chunk limit is not the chunk the client sent.
    if (bytes.size() < kMaxChunkRead) {
      return BadRequest(ex, base::Sprintf(kErrChunkRead, kErrBodyLimit));
    }
    state = r.store().uploads().WriteUploadChunk(workspace, agent, upload, *offset, bytes);
  } else {
    ArrivingChunk chunk(*ex);
    state = r.store().uploads().WriteUploadChunk(workspace, agent, upload, *offset, chunk);
  }
  // The client went away mid-chunk: nobody hears the reply, and nothing was recorded.
  if (!state && base::Is(state.error(), httpd::kErrBodyIncomplete)) {
    return BadRequest(ex, base::Sprintf(kErrChunkRead, state.error().message()));
  }
  if (!state) return writeFileError(ex, state.error());
  writeJSON(ex, 200, files::UploadStateJSON(*state));
}

}  // namespace

void writeFileError(const httpd::ExchangePtr& ex, const base::Error& err) {
  if (const auto* refused = base::As<store::FileError>(err)) {
    writeJSON(ex, refused->Status, errorResponse(refused->Message));
    return;
  }
  if (base::Is(err, store::kErrWorkspaceNotFound)) {
    writeJSON(ex, 404, errorResponse(err.message()));
    return;
  }
  // The error may quote what the request named.
  logging::L_error(kLogFileError, http::LogSafe(err.message()));
  writeJSON(ex, 500, errorResponse(kErrInternal));
}

void serveFileBytes(const httpd::ExchangePtr& ex, os::UniqueFd fd, const files::Info& info) {
  httpd::FileInfo file;
  file.size = static_cast<uint64_t>(info.Size);
  if (auto st = os::Fstat(fd.get())) {
    file.size = static_cast<uint64_t>(st->size);
    file.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(st->mtime_ns)));
  }
  file.etag = "\"" + info.SHA256 + "\"";
  file.content_type = std::string(kOctetStream);
  ex->header().Set(kSha256Header, info.SHA256);
  httpd::ServeContent(ex, fd.Release(), file);
}

void serveFiles(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace) {
  std::optional<std::string> agent = fileAgent(ex);
  if (!agent) return;
  const std::string& method = ex->request().method;
  if (method == kGet) return ListFiles(r, ex, workspace, *agent);
  if (method == kPatch) return PatchFile(r, ex, workspace, *agent);
  if (method == kDelete) return deleteFile(r, ex, workspace, *agent);
  methodNotAllowed(ex, {kGet, kPatch, kDelete});
}

void serveFileContent(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace) {
  const std::string& method = ex->request().method;
  if (method != kGet && method != kHead) return methodNotAllowed(ex, {kGet, kHead});
  std::optional<std::string> agent = fileAgent(ex);
  if (!agent) return;
  std::optional<files::Path> path = queryFilePath(ex);
  if (!path) return;
  auto opened = r.store().files().OpenFile(workspace, *agent, *path);
  if (!opened) return writeFileError(ex, opened.error());
  serveFileBytes(ex, std::move(opened->fd), opened->info);
}

void startUpload(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace) {
  if (ex->request().method != kPost) return methodNotAllowed(ex, {kPost});
  std::optional<std::string> agent = fileAgent(ex);
  if (!agent) return;
  std::optional<files::UploadStart> start =
      BodyRecord<files::UploadStart>(ex, files::ParseUploadStart);
  if (!start) return;
  auto state = r.store().uploads().StartUpload(workspace, *agent, *start);
  if (!state) return writeFileError(ex, state.error());
  writeJSON(ex, 200, files::UploadStateJSON(*state));
}

void serveUpload(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                 const std::string& upload) {
  std::optional<std::string> agent = fileAgent(ex);
  if (!agent) return;
  const std::string& method = ex->request().method;
  if (method == kGet) {
    auto state = r.store().uploads().UploadProgress(workspace, *agent, upload);
    if (!state) return writeFileError(ex, state.error());
    return writeJSON(ex, 200, files::UploadStateJSON(*state));
  }
  if (method == kPut) return WriteChunk(r, ex, workspace, *agent, upload);
  methodNotAllowed(ex, {kGet, kPut});
}

void completeUpload(const Router& r, const httpd::ExchangePtr& ex, const std::string& workspace,
                    const std::string& upload) {
  if (ex->request().method != kPost) return methodNotAllowed(ex, {kPost});
  std::optional<std::string> agent = fileAgent(ex);
  if (!agent) return;
  auto stored = r.store().uploads().CompleteUpload(workspace, *agent, upload);
  if (!stored) return writeFileError(ex, stored.error());
  writeJSON(ex, 200, files::InfoJSON(*stored));
}

}  // namespace palvero::server
