#pragma once

// The translation of the system's stat record, shared by the POSIX files of this folder.

#include <sys/stat.h>

#include "os/file.h"

namespace palvero::os {

FileType TypeOfMode(mode_t mode);
FileInfo InfoOf(const struct stat& st);

}  // namespace palvero::os
