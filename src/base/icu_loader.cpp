// ICU's character tables are loaded when a process first needs one, not when it starts:
// libicuuc and its 30 MB data library cost a short process most of a millisecond, and text
// that is all ASCII, as most of ours is, never needs them. The functions below stand in for
// ICU's: each loads the library once and calls its own function. A library that cannot be
// loaded ends the process, as it would have ended at its start.

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include <cstdio>
#include <cstdlib>

namespace {

#define PALVERO_ICU_TEXT(x) #x
#define PALVERO_ICU_NAME(x) PALVERO_ICU_TEXT(x)  // the versioned name the macro gives

struct Library {
  decltype(&::u_charType) char_type = nullptr;
  decltype(&::u_isUWhiteSpace) is_white_space = nullptr;
  decltype(&::u_tolower) to_lower = nullptr;
};

const Library& Icu() {
  static const Library lib = [] {
    constexpr const char* kName = "libicuuc.so." PALVERO_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);
    Library l;
    void* handle = ::dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      l.char_type =
          reinterpret_cast<decltype(l.char_type)>(::dlsym(handle, PALVERO_ICU_NAME(u_charType)));
      l.is_white_space = reinterpret_cast<decltype(l.is_white_space)>(
          ::dlsym(handle, PALVERO_ICU_NAME(u_isUWhiteSpace)));
      l.to_lower =
          reinterpret_cast<decltype(l.to_lower)>(::dlsym(handle, PALVERO_ICU_NAME(u_tolower)));
    }
    if (!l.char_type || !l.is_white_space || !l.to_lower) {
      std::fprintf(stderr, "cannot load %s: %s\n", kName, ::dlerror());
      std::abort();
    }
    return l;
  }();
  return lib;
}

}  // namespace

U_CAPI int8_t U_EXPORT2 u_charType(UChar32 c) {
  return Icu().char_type(c);
}

U_CAPI UBool U_EXPORT2 u_isUWhiteSpace(UChar32 c) {
  return Icu().is_white_space(c);
}

U_CAPI UChar32 U_EXPORT2 u_tolower(UChar32 c) {
  return Icu().to_lower(c);
}
