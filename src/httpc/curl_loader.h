#pragma once

// Between the two halves of the libcurl stand-ins: curl_loader.cpp loads the library, and
// curl_varargs.c holds the three stand-ins that take a variable argument list. Those are C
// because libcurl declares each with an enumeration as its last named parameter: C defines
// va_start after such a parameter, C++ does not (an enumeration is not the type it promotes to).

// The stand-ins are functions, not libcurl's type-checking macros of the same names.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef CURLcode (*palvero_curl_easy_setopt_fn)(CURL*, CURLoption, ...);
typedef CURLcode (*palvero_curl_easy_getinfo_fn)(CURL*, CURLINFO, ...);
typedef CURLSHcode (*palvero_curl_share_setopt_fn)(CURLSH*, CURLSHoption, ...);

// libcurl's own functions, the library loaded at the first call; NULL when it could not be.
palvero_curl_easy_setopt_fn palvero_curl_easy_setopt(void);
palvero_curl_easy_getinfo_fn palvero_curl_easy_getinfo(void);
palvero_curl_share_setopt_fn palvero_curl_share_setopt(void);

#ifdef __cplusplus
}
#endif
