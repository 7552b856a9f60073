#pragma once

// A temporary folder for a test, removed with everything in it when the object goes.

#include <string>
#include <string_view>

namespace palvero::testing {

class TempDir {
 public:
  // A new private folder below the system's folder for temporary files.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made (a test should assert it is not).
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes a file below the folder, creating its parent folders.
  void Write(std::string_view rel, std::string_view content) const;
  // A file below the folder; empty when it cannot be read.
  std::string Read(std::string_view rel) const { return ReadPath(*this / rel); }
  // Creates a folder below the folder, and its parents.
  void MakeDirs(std::string_view rel) const;

  // Any file's content; empty when it cannot be read.
  static std::string ReadPath(const std::string& path);
  // Writes any file, creating its parent folders.
  static void WritePath(const std::string& path, std::string_view content);
  // The permission bits of a path (not following a link), or -1 when it is missing.
  static int Mode(const std::string& path);

 private:
  std::string path_;
};

}  // namespace palvero::testing
