#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace helmwise::test {

// A ZIP archive built byte by byte, so that a test can give an entry any
// name (NUL bytes, "..", drive letters, repeats) and mark it as a symbolic
// link, which ordinary archivers refuse or rewrite. Entries are stored
// uncompressed.
class ZipWriter {
 public:
  // `name` is written exactly as given, NUL bytes included.
  ZipWriter& add(std::string name, std::string data);
  // A Unix symbolic link entry whose content is the link's target.
  ZipWriter& add_symlink(std::string name, std::string target);

  std::string bytes() const;

 private:
  struct Entry {
    std::string name;
    std::string data;
    bool symlink = false;
  };
  std::vector<Entry> entries_;
};

}  // namespace helmwise::test
