// A release feed and its package over TLS on 127.0.0.1, for the page's
// browser tests, which run the harness against it:
//
//   helmwise_update_feed FOLDER VERSION PACKAGE_BYTES [TRICKLE_MS]
//
// In FOLDER it makes the certificates (support/tls_server.h), a minisign key
// pair and a package of PACKAGE_BYTES bytes signed with it by Debian's
// minisign. Once serving it prints one line
//   {"endpoint": ..., "publicKey": ..., "caPem": ..., "package": ...}
// (the feed's address, the Base64 of the public-key file, the authority's
// certificate file and the package file), then one line per request
//   {"path": ..., "channel": ...}
// and stops when its standard input ends. The package goes out in a hundred
// pieces a little apart, so a page can see the download's progress; with
// TRICKLE_MS it goes out one byte every TRICKLE_MS milliseconds, a download
// too slow to finish.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/secret_envelope.h"
#include "common/strict_json.h"
#include "support/tls_server.h"

namespace {
namespace fs = std::filesystem;
using helmwise::json::Value;

std::mutex g_out;

void print(const Value& line) {
  const std::string text = line.dump();
  std::lock_guard lock(g_out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

constexpr auto kPiecePause = std::chrono::milliseconds(15);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s FOLDER VERSION PACKAGE_BYTES [TRICKLE_MS]\n", argv[0]);
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    const std::string version = argv[2];
    const std::size_t size = std::stoul(argv[3]);
    const auto trickle = std::chrono::milliseconds(argc == 5 ? std::stoul(argv[4]) : 0);
    const fs::path keys = folder / "keys";
    fs::create_directories(keys);

    std::string package(size, '\0');
    for (std::size_t i = 0; i < size; ++i) package[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(keys / "package.bin", std::ios::binary) << package;
    helmwise::test::run_in_folder(keys, "minisign -G -W -f -p release.pub -s release.key");
    helmwise::test::run_in_folder(
        keys, "minisign -S -s release.key -m package.bin -x package.minisig -t test");
    const std::string signature =
        helmwise::base64_encode(helmwise::test::read_whole_file(keys / "package.minisig"));
    const std::string public_key =
        helmwise::base64_encode(helmwise::test::read_whole_file(keys / "release.pub"));

    helmwise::test::TlsServer tls(folder / "tls");
    auto record = [](const httplib::Request& req) {
      Value line = Value::object();
      line["path"] = req.path;
      line["channel"] = req.has_header("X-Update-Channel")
                            ? Value(req.get_header_value("X-Update-Channel"))
                            : Value(nullptr);
      print(line);
    };
    tls.server().Get("/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      Value feed = Value::object();
      feed["version"] = version;
      // Markup in the notes must reach the page as text.
      feed["notes"] = "修复若干问题\n<b>更稳定</b><img src=x onerror=window.__pwned=1>";
      feed["pub_date"] = "2026-03-01T08:00:00Z";
      Value target = Value::object();
      target["url"] = tls.url("/package");
      target["signature"] = signature;
      feed["platforms"] = Value::object();
      feed["platforms"]["windows-x86_64"] = target;
      res.set_content(feed.dump(), "application/json");
    });
    tls.server().Get("/package", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::size_t piece = trickle.count() > 0 ? 1 : std::max<std::size_t>(1, size / 100);
      const auto pause = trickle.count() > 0 ? trickle : kPiecePause;
      res.set_content_provider(size, "application/octet-stream",
                               [&package, piece, pause](std::size_t offset, std::size_t length,
                                                        httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(pause);
                                 const std::size_t n = std::min(piece, length);
                                 return sink.write(package.data() + offset, n);
                               });
    });
    tls.start();

    Value ready = Value::object();
    ready["endpoint"] = tls.url("/latest.json");
    ready["publicKey"] = public_key;
    ready["caPem"] = tls.ca_pem_path().string();
    ready["package"] = (keys / "package.bin").string();
    print(ready);

    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    tls.stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helmwise_update_feed: %s\n", e.what());
    return 1;
  }
}
