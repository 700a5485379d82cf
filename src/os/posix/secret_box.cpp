#include "os/secret_box.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "os/file.h"
#include "os/fs.h"
#include "os/random.h"

namespace helmwise::os {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[4] = {'H', 'W', 'S', 'B'};
constexpr unsigned char kVersion = 0x01;
constexpr std::size_t kHeaderSize = sizeof kMagic + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;
constexpr std::size_t kKeySize = 32;
// EVP updates take an int length; feed long inputs in pieces.
constexpr std::size_t kChunk = std::size_t{64} * 1024;

constexpr const char* kKeyName = "user.key";
constexpr std::string_view kKeyTempInfix = ".tmp-";
constexpr std::size_t kKeyTempTagDigits = 16;
// The text the Windows API gives for a blob it cannot decrypt; callers show it.
constexpr const char* kInvalidData = "The data is invalid.";

struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Without NO_LOAD_CONFIG the first EVP call reads and parses openssl.cnf,
// which costs more than the whole open() budget of a helper process.
void init_crypto() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

}  // namespace

void use_short_lived_crypto() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                      nullptr);
}

namespace {

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

struct KeyPlace {
  fs::path dir;
  fs::path file;
};

Result<KeyPlace> key_place() {
  auto base = local_data_dir();
  if (!base) return failure("cannot locate the secret key folder: " + base.error());
  fs::path dir = *base / "Helmwise" / "protect";
  return KeyPlace{dir, dir / kKeyName};
}

Status make_key_folder(const fs::path& dir) {
  if (Status made = create_private_folders(dir.parent_path()); !made)
    return failure("cannot create secret key folder " + dir.parent_path().string() + ": " +
                   made.error());
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken the owner's bits; the folder must be exactly 0700.
    if (::chmod(dir.c_str(), 0700) != 0) {
      return failure("cannot set permissions of secret key folder " + dir.string() + ": " +
                     error_text(errno));
    }
  } else if (errno != EEXIST) {
    return failure("cannot create secret key folder " + dir.string() + ": " + error_text(errno));
  }
  return {};
}

// Opens the key folder and checks that only the current user can reach into it.
// `missing` is set when it does not exist, so open() can say "no key".
Result<int> open_key_folder(const fs::path& dir, bool* missing) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) *missing = true;
    if (err == ELOOP || err == ENOTDIR) {
      return failure("secret key folder is not a plain folder: " + dir.string());
    }
    return failure("cannot open secret key folder " + dir.string() + ": " + error_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failure("cannot inspect secret key folder " + dir.string() + ": " + error_text(err));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return failure("secret key folder is not owned by the current user: " + dir.string());
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return failure("secret key folder has unsafe permissions (" + mode_text(st.st_mode) +
                   "): " + dir.string());
  }
  return fd;
}

// Reads and checks the key file. `missing` is set when it does not exist.
Status read_key(int dirfd, const fs::path& file, Key& key, bool* missing) {
  if (int injected = fault_for("read", file)) {
    return failure("cannot read secret key file " + file.string() + ": " + error_text(injected));
  }
  Fd fd(::openat(dirfd, kKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) {
      *missing = true;
      return failure("secret key file not found: " + file.string());
    }
    if (err == ELOOP) return failure("secret key file is a symbolic link: " + file.string());
    return failure("cannot read secret key file " + file.string() + ": " + error_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return failure("cannot inspect secret key file " + file.string() + ": " + error_text(errno));
  }
  if (!S_ISREG(st.st_mode))
    return failure("secret key file is not a regular file: " + file.string());
  if (st.st_uid != ::geteuid()) {
    return failure("secret key file is not owned by the current user: " + file.string());
  }
  if ((st.st_mode & 077) != 0) {
    return failure("secret key file has unsafe permissions (" + mode_text(st.st_mode) +
                   "): " + file.string());
  }
  auto wrong_size = [&](long long size) {
    return failure("secret key file has the wrong size (" + std::to_string(size) +
                   " bytes, expected " + std::to_string(kKeySize) + "): " + file.string());
  };
  if (st.st_size != static_cast<off_t>(kKeySize)) return wrong_size(st.st_size);
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot read secret key file " + file.string() + ": " + error_text(errno));
    }
    if (n == 0) return wrong_size(static_cast<long long>(got));  // shrank under us
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Key creations of this process and the removal of leftovers take turns, so
// that the removal never takes a temp file a creation is about to link.
std::mutex& key_creation_lock() {
  static std::mutex lock;
  return lock;
}

bool is_key_temp_name(std::string_view name) {
  const std::string_view key = kKeyName;
  if (name.size() != key.size() + kKeyTempInfix.size() + kKeyTempTagDigits) return false;
  if (!name.starts_with(key) || name.substr(key.size(), kKeyTempInfix.size()) != kKeyTempInfix) {
    return false;
  }
  return std::all_of(name.end() - kKeyTempTagDigits, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Publishes a fresh key under its final name. The key is written in full to a
// private temp file first and then linked into place, so a reader never sees
// a half-written key, and of two processes racing here exactly one link wins:
// the other gets EEXIST and reads the winner's key instead of its own.
Status create_key(int dirfd, const KeyPlace& place, Key& key) {
  std::lock_guard guard(key_creation_lock());
  random_bytes(key.bytes.data(), key.bytes.size());

  unsigned char tag[8];
  random_bytes(tag, sizeof tag);
  char tmp_name[64];
  std::snprintf(tmp_name, sizeof tmp_name, "%s.tmp-%02x%02x%02x%02x%02x%02x%02x%02x", kKeyName,
                tag[0], tag[1], tag[2], tag[3], tag[4], tag[5], tag[6], tag[7]);
  fs::path tmp = place.dir / tmp_name;

  auto made = create_exclusive(tmp, 0600);
  if (!made)
    return failure("cannot create secret key file in " + place.dir.string() + ": " + made.error());
  {
    File file = std::move(*made);
    std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    Status st = file.write_all(bytes);
    if (st) st = file.sync();
    if (!st) {
      ::unlinkat(dirfd, tmp_name, 0);
      return failure("cannot write secret key file " + tmp.string() + ": " + st.error());
    }
  }

  int err = fault_for("link", place.file);
  if (err == 0 && ::linkat(dirfd, tmp_name, dirfd, kKeyName, 0) != 0) err = errno;
  bool tmp_gone = false;
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    // Some file systems have no hard links; an exclusive rename does the same.
    err = 0;
    if (::renameat2(dirfd, tmp_name, dirfd, kKeyName, RENAME_NOREPLACE) != 0) err = errno;
    tmp_gone = err == 0;
  }
  if (!tmp_gone) ::unlinkat(dirfd, tmp_name, 0);

  if (err == EEXIST) {
    bool missing = false;
    return read_key(dirfd, place.file, key, &missing);
  }
  if (err != 0)
    return failure("cannot store secret key file " + place.file.string() + ": " + error_text(err));
  Status synced = sync_directory(place.dir);
  if (!synced)
    return failure("cannot store secret key file " + place.file.string() + ": " + synced.error());
  return {};
}

Status load_key(Key& key, bool create) {
  auto place = key_place();
  if (!place) return std::move(place).take_failure();
  if (create) {
    Status made = make_key_folder(place->dir);
    if (!made) return made;
  }
  bool missing = false;
  auto dirfd = open_key_folder(place->dir, &missing);
  if (!dirfd) {
    if (missing) return failure("secret key file not found: " + place->file.string());
    return std::move(dirfd).take_failure();
  }
  Fd dir(*dirfd);
  Status read = read_key(dir.get(), place->file, key, &missing);
  if (read || !missing || !create) return read;
  return create_key(dir.get(), *place, key);
}

}  // namespace

Result<std::string> seal(std::string_view plain) {
  init_crypto();
  Key key;
  Status loaded = load_key(key, true);
  if (!loaded) return std::move(loaded).take_failure();

  std::string out(kOverhead + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, kMagic, sizeof kMagic);
  p[sizeof kMagic] = kVersion;
  unsigned char* nonce = p + kHeaderSize;
  unsigned char* body = nonce + kNonceSize;
  random_bytes(nonce, kNonceSize);

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                                nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, p, static_cast<int>(kHeaderSize)) == 1;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  std::size_t done = 0;
  while (ok && done < plain.size()) {
    int n = static_cast<int>(std::min(kChunk, plain.size() - done));
    ok = EVP_EncryptUpdate(ctx.get(), body + done, &len, in + done, n) == 1;
    done += static_cast<std::size_t>(len);
  }
  ok = ok && done == plain.size() && EVP_EncryptFinal_ex(ctx.get(), body + done, &len) == 1 &&
       len == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                           body + done) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return failure("encryption failed");
  }
  return out;
}

std::vector<fs::path> remove_leftover_key_files() {
  std::vector<fs::path> removed;
  auto place = key_place();
  if (!place) return removed;
  std::lock_guard guard(key_creation_lock());
  std::error_code ec;
  fs::directory_iterator it(place->dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!is_key_temp_name(it->path().filename().native()) ||
        it->symlink_status(type_ec).type() != fs::file_type::regular) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

Result<std::string> open(std::string_view blob) {
  // The shape is checked before the key is touched: garbage needs no disk access.
  if (blob.size() < kOverhead || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0 ||
      static_cast<unsigned char>(blob[sizeof kMagic]) != kVersion) {
    return failure(kInvalidData);
  }
  init_crypto();
  Key key;
  Status loaded = load_key(key, false);
  if (!loaded) return std::move(loaded).take_failure();

  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = p + kHeaderSize;
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t body_size = blob.size() - kOverhead;
  // Tag is an in-parameter for decryption, but the ctrl call takes void*.
  unsigned char tag[kTagSize];
  std::memcpy(tag, body + body_size, kTagSize);

  std::string out;
  // Past the small-string size the bytes live on the heap, so the moves on
  // the way back to the caller hand over the buffer instead of copying the
  // plaintext into stack temporaries that nobody wipes.
  out.reserve(std::max<std::size_t>(body_size, 32));
  out.resize(body_size);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, p, static_cast<int>(kHeaderSize)) == 1;
  std::size_t done = 0;
  while (ok && done < body_size) {
    int n = static_cast<int>(std::min(kChunk, body_size - done));
    ok = EVP_DecryptUpdate(ctx.get(), dst + done, &len, body + done, n) == 1;
    done += static_cast<std::size_t>(len);
  }
  ok = ok && done == body_size &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), dst + done, &len) == 1 && len == 0;
  if (!ok) {
    // Unauthenticated plaintext must not linger in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    return failure(kInvalidData);
  }
  return out;
}

}  // namespace helmwise::os
