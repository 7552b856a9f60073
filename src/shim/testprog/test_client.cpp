// A client for the shim's tests and benchmark, standing where palvero-client runs. In "mcp"
// mode it answers MCP on its standard input and output; with "watch" among its arguments it
// prints a watcher's lines. A build is told how to behave by a last line appended to its own
// file, so that replacing the file (as an update does) starts a build that behaves otherwise:
//
//   #palvero-test-build name=b reject-initialize
//
//   name=<text>          what the whoami tool and the watcher's lines report ("a" by default)
//   reject-initialize    answers "initialize" with an error
//   silent-initialize    never answers "initialize"
//   exit=<code>          ends at once with that code
//   every=<ms>           watch mode: the time between lines (100 by default)
//   lines=<n>            watch mode: falls silent after n lines, and stays
//   linger               stays when its input ends, until it is killed
//
// Every message it receives is appended as "<pid> <method> <id> <detail>" to the file named by
// PALVERO_TEST_CLIENT_RECORD, when that is set; the detail is the client's name of an
// initialize, the request id of a cancellation, else "-".

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "os/file.h"
#include "os/process.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace palvero;

constexpr std::string_view kMarker = "#palvero-test-build ";

struct Build {
  std::string name = "a";
  bool reject_initialize = false;
  bool silent_initialize = false;
  int exit_code = -1;
  int every_ms = 100;
  int lines = -1;
  bool linger = false;
};

// The last line of our own file, when it is a build line.
Build ReadBuild() {
  Build b;
  auto exe = os::ExecutablePath();
  if (!exe) return b;
  auto fd = os::OpenRead(*exe);
  if (!fd) return b;
  auto info = os::Fstat(fd->get());
  if (!info) return b;
  const int64_t size = std::min<int64_t>(info->size, 4096);
  std::string tail(static_cast<size_t>(size), '\0');
  auto n = os::ReadAt(fd->get(), tail.data(), tail.size(), info->size - size);
  if (!n) return b;
  tail.resize(*n);
  if (!tail.ends_with('\n')) return b;
  const size_t start = tail.rfind('\n', tail.size() - 2);
  const std::string line = tail.substr(start == std::string::npos ? 0 : start + 1);
  if (!line.starts_with(kMarker)) return b;
  std::string words = line.substr(kMarker.size());
  words.pop_back();
  size_t at = 0;
  while (at < words.size()) {
    size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    const std::string w = words.substr(at, end - at);
    at = end + 1;
    const size_t eq = w.find('=');
    const std::string key = w.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
    if (key == "name") b.name = value;
    if (key == "reject-initialize") b.reject_initialize = true;
    if (key == "silent-initialize") b.silent_initialize = true;
    if (key == "exit") b.exit_code = std::stoi(value);
    if (key == "every") b.every_ms = std::stoi(value);
    if (key == "lines") b.lines = std::stoi(value);
    if (key == "linger") b.linger = true;
  }
  return b;
}

std::mutex out_mu;

void SendLine(const std::string& line) {
  std::lock_guard lock(out_mu);
  (void)os::WriteAll(1, line + "\n");
}

void Send(const Json& message) {
  SendLine(message.dump());
}

void Record(const Json& message) {
  static const std::string path = os::GetenvOr("PALVERO_TEST_CLIENT_RECORD");
  if (path.empty()) return;
  auto fd = os::OpenAppend(path, 0644);
  if (!fd) return;
  const std::string method = message.value("method", std::string("-"));
  const std::string id = message.contains("id") ? message["id"].dump() : "-";
  // What tells one initialize or cancellation from another.
  std::string detail = "-";
  const Json params = message.value("params", Json::object());
  if (params.is_object() && params.contains("clientInfo")) {
    detail = params["clientInfo"].value("name", std::string("-"));
  } else if (params.is_object() && params.contains("requestId")) {
    detail = params["requestId"].dump();
  }
  (void)os::WriteAll(
      fd->get(), std::to_string(os::ProcessID()) + " " + method + " " + id + " " + detail + "\n");
}

Json Result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json Error(const Json& id, int code, const std::string& text) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", text}}}};
}

Json TextResult(const std::string& text) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

Json Tool(const std::string& name, const std::string& description, Json properties) {
  return Json{{"name", name},
              {"description", description},
              {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}}}};
}

void HandleCall(const Build& build, const Json& id, const Json& params) {
  const std::string name = params.value("name", std::string());
  const Json args = params.contains("arguments") ? params["arguments"] : Json::object();
  if (name == "whoami") {
    Send(Result(id, TextResult(Json{{"pid", os::ProcessID()}, {"build", build.name}}.dump())));
  } else if (name == "echo") {
    Send(Result(id, TextResult(args.value("text", std::string()))));
  } else if (name == "sleep") {
    const int ms = args.value("ms", 0);
    std::thread([id, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      Send(Result(id, TextResult("slept " + std::to_string(ms))));
    }).detach();
  } else if (name == "wait") {
    const std::string path = args.value("path", std::string());
    std::thread([id, path] {
      while (!os::Stat(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Send(Result(id, TextResult("found " + path)));
    }).detach();
  } else if (name == "crash") {
    ::_exit(70);
  } else {
    Send(Result(id, Json{{"content",
                          Json::array({Json{{"type", "text"}, {"text", "unknown tool " + name}}})},
                         {"isError", true}}));
  }
}

void Handle(const Build& build, const Json& m) {
  Record(m);
  if (!m.is_object() || !m.contains("method") || !m.contains("id")) return;
  const std::string method = m["method"];
  const Json& id = m["id"];
  const Json params = m.contains("params") ? m["params"] : Json::object();
  if (method == "initialize") {
    if (build.silent_initialize) return;
    if (build.reject_initialize) {
      Send(Error(id, -32600, "build " + build.name + " refuses to initialize"));
      return;
    }
    Send(Result(id, Json{{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                         {"capabilities", {{"tools", {{"listChanged", true}}}}},
                         {"serverInfo", {{"name", "shim-test-client"}, {"version", build.name}}}}));
  } else if (method == "ping") {
    Send(Result(id, Json::object()));
  } else if (method == "tools/list") {
    Send(Result(
        id, Json{{"tools",
                  Json::array({
                      Tool("whoami", "Tells the process ID and the build.", Json::object()),
                      Tool("echo", "Answers with the text.", Json{{"text", {{"type", "string"}}}}),
                      Tool("sleep", "Answers after ms milliseconds.",
                           Json{{"ms", {{"type", "integer"}}}}),
                      Tool("wait", "Answers once the file at path exists.",
                           Json{{"path", {{"type", "string"}}}}),
                      Tool("crash", "Ends the process at once.", Json::object()),
                  })}}));
  } else if (method == "tools/call") {
    HandleCall(build, id, params);
  } else {
    Send(Error(id, -32601, "method not found: " + method));
  }
}

int ServeMCP(const Build& build) {
  std::string buf;
  std::vector<char> chunk(65536);
  for (;;) {
    auto n = os::ReadSome(0, chunk.data(), chunk.size());
    if (!n || *n == 0) break;
    buf.append(chunk.data(), *n);
    size_t from = 0;
    for (size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', from)) {
      Json m = Json::parse(std::string_view(buf).substr(from, nl - from), nullptr, false);
      from = nl + 1;
      if (!m.is_discarded()) Handle(build, m);
    }
    buf.erase(0, from);
  }
  return 0;
}

int Watch(const Build& build) {
  for (int i = 1;; ++i) {
    if (build.lines < 0 || i <= build.lines) {
      SendLine("palvero tick " + std::to_string(i) + " from " + build.name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(build.every_ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Build build = ReadBuild();
  if (build.exit_code >= 0) return build.exit_code;
  bool watch = false;
  for (int i = 1; i < argc; ++i) watch = watch || std::string_view(argv[i]) == "watch";
  const int code = watch ? Watch(build) : ServeMCP(build);
  while (build.linger) std::this_thread::sleep_for(std::chrono::seconds(1));
  return code;
}
