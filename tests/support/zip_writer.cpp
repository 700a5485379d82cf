/*
 * Serialises a list of named entries into a ZIP archive held in a string. Adding an entry only
 * queues it; bytes() then makes one pass that writes local headers with their data and builds the
 * central directory beside them, and appends the directory and end record last. It changes no
 * state, so more entries can be added and the archive built again.
 */
#include "support/zip_writer.h"

#include <array>
#include <utility>

namespace helmwise::test {

namespace {

std::uint32_t crc32(const std::string& data) {
  // Built once, on first use; each slot holds the remainder of one byte value, so slot 1 is
  // 0x77073096.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  // Low half first, which keeps all four bytes little-endian: 0x04034b50 comes out as 50 4b 03 04.
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

ZipWriter& ZipWriter::add(std::string name, std::string data) {
  entries_.push_back({std::move(name), std::move(data), false});
  return *this;
}

ZipWriter& ZipWriter::add_symlink(std::string name, std::string target) {
  entries_.push_back({std::move(name), std::move(target), true});
  return *this;
}

std::string ZipWriter::bytes() const {
  std::string out;
  std::string central;
  for (const Entry& e : entries_) {
    // Taken before the header is written, since the directory must point at its start. After a
    // first entry with a 1-byte name and 3 data bytes, the second offset is 30 + 1 + 3 = 34.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(e.data);
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto name_len = static_cast<std::uint32_t>(e.name.size());

    put32(out, 0x04034b50);
    put16(out, 20);      // version needed
    put16(out, 0x0800);  // names are UTF-8
    put16(out, 0);       // stored
    put16(out, 0);       // time
    put16(out, 0x21);    // date: 1980-01-01
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_len);
    put16(out, 0);
    out += e.name;
    out += e.data;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 20);  // made by Unix, so the mode bits count
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits: a link's 0120777 is 0xA1FF, stored as 0xA1FF0000.
    const std::uint32_t mode = e.symlink ? 0120777u : 0100644u;
    put32(central, mode << 16);
    put32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count has 16 bits, so an archive must stay below 65536 entries.
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace helmwise::test
