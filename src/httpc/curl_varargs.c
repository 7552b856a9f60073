// The libcurl stand-ins that take a variable argument list (see curl_loader.h for why they are
// C): each reads its one argument as the type the option names and hands it to libcurl's own
// function.

#include <stdarg.h>

#include "httpc/curl_loader.h"

// The option's number tells the type of its one argument, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  palvero_curl_easy_setopt_fn f = palvero_curl_easy_setopt();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = f(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = f(curl, option, va_arg(args, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = f(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = f(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  palvero_curl_easy_getinfo_fn f = palvero_curl_easy_getinfo();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode rc = f(curl, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

// Sharing and unsharing take a lock-data number; the other options a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  palvero_curl_share_setopt_fn f = palvero_curl_share_setopt();
  if (!f) return CURLSHE_INVALID;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = f(share, option, va_arg(args, int));
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    rc = f(share, option, va_arg(args, void (*)(void)));
  } else {
    rc = f(share, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}
