// libcurl is loaded when a process first calls it, not when the process starts. libcurl
// brings some thirty libraries of its own (TLS stacks, Kerberos, LDAP, SSH, ...), and loading
// and initialising them costs a process several milliseconds; a short process that makes no
// request, such as a hook on every tool call of an agent, should not pay that. The functions
// below stand in for libcurl's: each loads the library once and calls its own function (the
// three with a variable argument list are in curl_varargs.c).

#include "httpc/curl_loader.h"

#include <dlfcn.h>

namespace {

// The library's soname: the ABI this code was built against.
constexpr char kLibrary[] = "libcurl.so.4";

// Every libcurl function this program calls, by name.
#define PALVERO_CURL_FUNCTIONS(X) \
  X(curl_global_init)             \
  X(curl_free)                    \
  X(curl_slist_append)            \
  X(curl_slist_free_all)          \
  X(curl_easy_init)               \
  X(curl_easy_cleanup)            \
  X(curl_easy_reset)              \
  X(curl_easy_perform)            \
  X(curl_easy_setopt)             \
  X(curl_easy_getinfo)            \
  X(curl_easy_strerror)           \
  X(curl_multi_init)              \
  X(curl_multi_cleanup)           \
  X(curl_multi_add_handle)        \
  X(curl_multi_remove_handle)     \
  X(curl_multi_perform)           \
  X(curl_multi_poll)              \
  X(curl_multi_wakeup)            \
  X(curl_multi_info_read)         \
  X(curl_multi_strerror)          \
  X(curl_share_init)              \
  X(curl_share_cleanup)           \
  X(curl_share_setopt)            \
  X(curl_url)                     \
  X(curl_url_cleanup)             \
  X(curl_url_get)                 \
  X(curl_url_set)                 \
  X(curl_url_strerror)

struct Library {
#define PALVERO_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  PALVERO_CURL_FUNCTIONS(PALVERO_CURL_MEMBER)
#undef PALVERO_CURL_MEMBER
  const char* error = nullptr;  // why it could not be loaded
};

const Library& Curl() {
  static const Library lib = [] {
    Library l;
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      l.error = "libcurl could not be loaded";
      return l;
    }
#define PALVERO_CURL_LOAD(name)                                         \
  l.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (l.name == nullptr) l.error = "libcurl lacks " #name;
    PALVERO_CURL_FUNCTIONS(PALVERO_CURL_LOAD)
#undef PALVERO_CURL_LOAD
    if (l.error != nullptr) l = Library{.error = l.error};
    return l;
  }();
  return lib;
}

}  // namespace

extern "C" {

palvero_curl_easy_setopt_fn palvero_curl_easy_setopt() {
  return Curl().curl_easy_setopt;
}

palvero_curl_easy_getinfo_fn palvero_curl_easy_getinfo() {
  return Curl().curl_easy_getinfo;
}

palvero_curl_share_setopt_fn palvero_curl_share_setopt() {
  return Curl().curl_share_setopt;
}

CURLcode curl_global_init(long flags) {
  auto f = Curl().curl_global_init;
  return f ? f(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  if (auto f = Curl().curl_free) f(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto f = Curl().curl_slist_append;
  return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto f = Curl().curl_slist_free_all) f(list);
}

CURL* curl_easy_init() {
  auto f = Curl().curl_easy_init;
  return f ? f() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (auto f = Curl().curl_easy_cleanup) f(curl);
}

void curl_easy_reset(CURL* curl) {
  if (auto f = Curl().curl_easy_reset) f(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  auto f = Curl().curl_easy_perform;
  return f ? f(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = Curl().curl_easy_strerror;
  return f ? f(code) : Curl().error;
}

CURLM* curl_multi_init() {
  auto f = Curl().curl_multi_init;
  return f ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto f = Curl().curl_multi_cleanup;
  return f ? f(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  auto f = Curl().curl_multi_add_handle;
  return f ? f(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  auto f = Curl().curl_multi_remove_handle;
  return f ? f(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto f = Curl().curl_multi_perform;
  return f ? f(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms,
                          int* ready) {
  auto f = Curl().curl_multi_poll;
  return f ? f(multi, extra, count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto f = Curl().curl_multi_wakeup;
  return f ? f(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  auto f = Curl().curl_multi_info_read;
  return f ? f(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto f = Curl().curl_multi_strerror;
  return f ? f(code) : Curl().error;
}

CURLSH* curl_share_init() {
  auto f = Curl().curl_share_init;
  return f ? f() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto f = Curl().curl_share_cleanup;
  return f ? f(share) : CURLSHE_INVALID;
}

CURLU* curl_url() {
  auto f = Curl().curl_url;
  return f ? f() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (auto f = Curl().curl_url_cleanup) f(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  auto f = Curl().curl_url_get;
  return f ? f(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  auto f = Curl().curl_url_set;
  return f ? f(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  auto f = Curl().curl_url_strerror;
  return f ? f(code) : Curl().error;
}

}  // extern "C"
