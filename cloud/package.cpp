// Firmware packages: download, signature, unpack and install. See package.h.
//
// External programs (curl, unzip) run without a shell through the station's
// child-process runner (base/child.h), each in a session of its own and
// under a file-size limit. The archive is mapped read-only for the
// signature and central directory checks, so its size never has to fit a
// heap buffer.
#include "cloud/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/child.h"
#include "base/file_io.h"
#include "base/raii.h"

namespace {

constexpr uint32_t kEocdMagic = 0x06054b50;
constexpr uint32_t kCentralMagic = 0x02014b50;
constexpr uint32_t kZip64LocatorMagic = 0x07064b50;
constexpr uint32_t kLocalMagic = 0x04034b50;
constexpr size_t kLocalSize = 30;
constexpr uint16_t kUnicodePathField = 0x7075;
// General purpose flags: bit 0 encrypted, bit 6 strong encryption.
constexpr uint16_t kEncryptedFlags = 0x0041;
constexpr size_t kEocdSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kMaxCommentLen = 65535;
constexpr size_t kTagLen = sizeof kPackageSignatureTag - 1;
constexpr size_t kSignatureCommentLen = kTagLen + kPackageSignatureHexLen;
constexpr size_t kSignatureLen = 64;
constexpr int kHostUnix = 3;
// kPackageDownloadMaxSeconds as curl's argument.
constexpr char kMaxTimeText[] = "600";

__attribute__((format(printf, 3, 4))) int refuse(char *why, size_t why_len, const char *fmt, ...) {
  if (why != nullptr && why_len > 0) {
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(why, why_len, fmt, ap);
    va_end(ap);
  }
  return -1;
}

// A file mapped read-only; size 0 files map to no memory.
struct mapped_file {
  const unsigned char *data = nullptr;
  size_t size = 0;
  mapped_file() = default;
  mapped_file(const mapped_file &) = delete;
  mapped_file &operator=(const mapped_file &) = delete;
  ~mapped_file() {
    if (data != nullptr)
      (void)munmap(const_cast<unsigned char *>(data), size);
  }
  // 0, or -1 with errno set.
  int open_file(const char *path) {
    fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
      return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
      return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    size = static_cast<size_t>(st.st_size);
    if (size == 0)
      return 0;
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) {
      size = 0;
      return -1;
    }
    data = static_cast<const unsigned char *>(p);
    return 0;
  }
};

// Offset of the end-of-central-directory record of a signed archive: it
// must sit exactly kSignatureCommentLen bytes plus its own size before the
// end, carry that comment length, and be the only record a zip reader
// searching backwards from the end could find. -1 when not (why filled).
long find_signed_eocd(const mapped_file &f, char *why, size_t why_len) {
  if (f.size < kEocdSize + kSignatureCommentLen)
    return refuse(why, why_len, "not a signed zip archive (%zu bytes)", f.size);
  size_t eocd = f.size - kEocdSize - kSignatureCommentLen;
  const unsigned char *p = f.data + eocd;
  if (le32(p) != kEocdMagic || le16(p + 20) != kSignatureCommentLen)
    return refuse(why, why_len,
                  "end-of-central-directory record is not where the comment length says");
  if (memcmp(p + kEocdSize, kPackageSignatureTag, kTagLen) != 0)
    return refuse(why, why_len, "archive comment is not a package signature");
  size_t window_start =
      f.size > kEocdSize + kMaxCommentLen ? f.size - kEocdSize - kMaxCommentLen : 0;
  for (size_t i = window_start; i + 4 <= f.size; ++i) {
    if (i != eocd && f.data[i] == 'P' && le32(f.data + i) == kEocdMagic)
      return refuse(why, why_len, "second end-of-central-directory record at offset %zu", i);
  }
  if (eocd >= 20 && le32(f.data + eocd - 20) == kZip64LocatorMagic)
    return refuse(why, why_len, "Zip64 archives are not accepted");
  return static_cast<long>(eocd);
}

// The signature is written in lower-case digits only.
int lower_hex_value(unsigned char c) {
  return (c >= 'A' && c <= 'F') ? -1 : hex_digit_value(static_cast<char>(c));
}

pkey_guard read_public_key(const char *key_path, char *why, size_t why_len) {
  file_guard f(key_path == nullptr || *key_path == '\0' ? nullptr : fopen(key_path, "re"));
  if (f.get() == nullptr) {
    (void)refuse(why, why_len, "public key %s cannot be read (%s)",
                 key_path == nullptr ? "(none)" : key_path, strerror(errno));
    return nullptr;
  }
  pkey_guard key(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
  if (key == nullptr) {
    (void)refuse(why, why_len, "public key %s cannot be read (not a PEM public key)", key_path);
    return nullptr;
  }
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    (void)refuse(why, why_len, "public key %s is not an Ed25519 key", key_path);
    return nullptr;
  }
  return key;
}

// Runs argv without a shell (base/child.h) in a session of its own, so a
// program that would prompt on /dev/tty fails instead of waiting; a
// positive fsize_limit bounds every file the program writes (a write past
// it fails, and the program ends with its own write error). Returns the
// exit status, or -2 when it could not run or was killed by a signal.
int run_program(const char *const *argv, int64_t fsize_limit) {
  child_io io{};
  io.file_size_limit = fsize_limit;
  io.own_session = true;
  return child_run(argv, &io);
}

// Checks one entry name from the central directory. null when acceptable,
// otherwise the problem. Accepted names are canonical: components joined
// by single slashes, a folder ending in one slash, so two different
// accepted names never reach the same place on disk.
const char *bad_entry_name(const unsigned char *name, size_t len) {
  if (len == 0)
    return "an empty name";
  if (memchr(name, '\0', len) != nullptr)
    return "a NUL byte in its name";
  if (memchr(name, '\\', len) != nullptr)
    return "a backslash in its name";
  if (name[0] == '/')
    return "an absolute path";
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || name[i] == '/') {
      size_t n = i - start;
      if (n == 2 && name[start] == '.' && name[start + 1] == '.')
        return "a \"..\" component";
      if (n == 1 && name[start] == '.')
        return "a \".\" component";
      if (n == 0 && i != len)
        return "an empty component (\"//\")";
      start = i + 1;
    }
  }
  return nullptr;
}

// Checks the extra fields of one header: well formed, and a Unicode path
// field names exactly `name`. null when acceptable, otherwise the problem.
const char *bad_extra(const unsigned char *extra, size_t len, const unsigned char *name,
                      size_t name_len) {
  size_t pos = 0;
  while (pos < len) {
    if (len - pos < 4)
      return "a damaged extra field";
    uint16_t id = le16(extra + pos);
    size_t size = le16(extra + pos + 2);
    if (size > len - pos - 4)
      return "a damaged extra field";
    const unsigned char *data = extra + pos + 4;
    if (id == kUnicodePathField &&
        (size < 5 || size - 5 != name_len || memcmp(data + 5, name, name_len) != 0))
      return "a Unicode path field with another name";
    pos += 4 + size;
  }
  return nullptr;
}

// One entry of the central directory as the checks accepted it.
struct entry_info {
  std::string name;  // without the trailing slash of a folder
  bool folder;
  uint32_t size;  // declared unpacked size
};

// Checks the local header of entry i at local_off, which unzip reads too,
// against the entry's name from the central directory (which starts at
// cd_off). 0 when it tells the same, -1 otherwise (why filled).
int check_local_header(const mapped_file &f, uint32_t local_off, uint32_t cd_off,
                       const unsigned char *name, size_t name_len, unsigned i, char *why,
                       size_t why_len) {
  if (static_cast<size_t>(local_off) + kLocalSize > cd_off ||
      le32(f.data + local_off) != kLocalMagic)
    return refuse(why, why_len, "local header of entry %u is damaged", i);
  const unsigned char *l = f.data + local_off;
  size_t l_name_len = le16(l + 26), l_extra_len = le16(l + 28);
  if (static_cast<size_t>(local_off) + kLocalSize + l_name_len + l_extra_len > cd_off)
    return refuse(why, why_len, "local header of entry %u is damaged", i);
  if ((le16(l + 6) & kEncryptedFlags) != 0)
    return refuse(why, why_len, "entry %u is encrypted", i);
  if (l_name_len != name_len || memcmp(l + kLocalSize, name, name_len) != 0)
    return refuse(why, why_len, "entry %u has another name in its local header", i);
  const char *problem = bad_extra(l + kLocalSize + l_name_len, l_extra_len, name, name_len);
  if (problem != nullptr)
    return refuse(why, why_len, "entry %u has %s in its local header", i, problem);
  return 0;
}

// Reads and checks the central directory of the signed archive f whose end
// record is at eocd_off (see package_check_entries). 0 with *out filled,
// -1 otherwise (why filled).
int read_entries(const mapped_file &f, long eocd_off, int64_t max_bytes,
                 std::vector<entry_info> *out, char *why, size_t why_len) {
  const unsigned char *e = f.data + eocd_off;
  uint16_t disk = le16(e + 4), cd_disk = le16(e + 6), here = le16(e + 8), total = le16(e + 10);
  uint32_t cd_size = le32(e + 12), cd_off = le32(e + 16);
  if (total == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF)
    return refuse(why, why_len, "Zip64 archives are not accepted");
  if (disk != 0 || cd_disk != 0 || here != total)
    return refuse(why, why_len, "multi-part archives are not accepted");
  if (static_cast<uint64_t>(cd_off) + cd_size != static_cast<uint64_t>(eocd_off))
    return refuse(why, why_len, "central directory does not end at its end record");
  out->clear();
  out->reserve(total);
  std::map<std::string, unsigned> seen;  // names without a folder's slash
  size_t pos = cd_off;
  int64_t declared = 0;
  for (unsigned i = 0; i < total; ++i) {
    if (pos + kCentralSize > static_cast<size_t>(eocd_off) || le32(f.data + pos) != kCentralMagic)
      return refuse(why, why_len, "central directory entry %u is damaged", i);
    const unsigned char *c = f.data + pos;
    unsigned host = le16(c + 4) >> 8;
    uint16_t flags = le16(c + 8);
    uint32_t csize = le32(c + 20), usize = le32(c + 24);
    size_t name_len = le16(c + 28), extra_len = le16(c + 30), comment_len = le16(c + 32);
    uint32_t ext_attr = le32(c + 38), local_off = le32(c + 42);
    size_t next = pos + kCentralSize + name_len + extra_len + comment_len;
    if (next > static_cast<size_t>(eocd_off))
      return refuse(why, why_len, "central directory entry %u is damaged", i);
    if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF || local_off == 0xFFFFFFFF)
      return refuse(why, why_len, "Zip64 archives are not accepted");
    if (local_off >= cd_off)
      return refuse(why, why_len, "entry %u points past its data", i);
    const unsigned char *name = c + kCentralSize;
    const char *problem = bad_entry_name(name, name_len);
    if (problem == nullptr)
      problem = bad_extra(name + name_len, extra_len, name, name_len);
    if (problem != nullptr)
      return refuse(why, why_len, "entry %u has %s", i, problem);
    if ((flags & kEncryptedFlags) != 0)
      return refuse(why, why_len, "entry %u is encrypted", i);
    if (host == kHostUnix) {
      unsigned type = (ext_attr >> 16) & S_IFMT;
      if (type == S_IFLNK)
        return refuse(why, why_len, "entry %u is a symbolic link", i);
      if (type != 0 && type != S_IFREG && type != S_IFDIR)
        return refuse(why, why_len, "entry %u is not a regular file or folder", i);
    }
    if (check_local_header(f, local_off, cd_off, name, name_len, i, why, why_len) != 0)
      return -1;
    declared += usize;
    if (declared > max_bytes)
      return refuse(why, why_len, "declared unpacked size over the limit of %lld bytes",
                    static_cast<long long>(max_bytes));
    bool folder = name[name_len - 1] == '/';
    std::string key(reinterpret_cast<const char *>(name), folder ? name_len - 1 : name_len);
    auto [it, fresh] = seen.emplace(key, i);
    if (!fresh)
      return refuse(why, why_len, "entry %u repeats the name of entry %u", i, it->second);
    out->push_back(entry_info{std::move(key), folder, usize});
    pos = next;
  }
  if (pos != static_cast<size_t>(eocd_off))
    return refuse(why, why_len, "central directory holds more than its %u entries", total);
  // A file may not be a folder of another entry ("a" and "a/b").
  for (const entry_info &en : *out) {
    if (en.folder)
      continue;
    auto below = seen.lower_bound(en.name + "/");
    if (below != seen.end() && below->first.compare(0, en.name.size() + 1, en.name + "/") == 0)
      return refuse(why, why_len, "entry %u uses entry %u, a file, as a folder", below->second,
                    seen[en.name]);
  }
  return 0;
}

// Walks dir (rel: its path below the staging folder, "" for the staging
// folder itself) and checks each object against `expected` (relative
// paths; true for a folder, with the declared size of a file), adding
// regular file sizes to *total and counting objects in *found. -1 on
// anything but regular files and folders, an object the archive does not
// list or that differs from its entry, or a total over max_bytes (why
// filled).
struct expected_entry {
  bool folder;
  uint32_t size;
};
int walk_unpacked(const std::string &dir, const std::string &rel,
                  const std::map<std::string, expected_entry> &expected, size_t *found,
                  int64_t *total, int64_t max_bytes, char *why, size_t why_len) {
  dir_guard d(opendir(dir.c_str()));
  if (d == nullptr)
    return refuse(why, why_len, "cannot read unpacked folder (%s)", strerror(errno));
  while (struct dirent *e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    std::string path = dir + "/" + e->d_name;
    std::string rel_path = rel.empty() ? std::string(e->d_name) : rel + "/" + e->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
      return refuse(why, why_len, "cannot inspect unpacked entry (%s)", strerror(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
      return refuse(why, why_len, "entry %s is %s, not a regular file or folder", e->d_name,
                    S_ISLNK(st.st_mode) ? "a symbolic link" : "a special file");
    auto want = expected.find(rel_path);
    if (want == expected.end() || want->second.folder != S_ISDIR(st.st_mode) ||
        (!want->second.folder && st.st_size != static_cast<off_t>(want->second.size)))
      return refuse(why, why_len, "unpacked files differ from the archive's list");
    ++*found;
    if (S_ISDIR(st.st_mode)) {
      if (walk_unpacked(path, rel_path, expected, found, total, max_bytes, why, why_len) != 0)
        return -1;
    } else {
      *total += st.st_size;
      if (*total > max_bytes)
        return refuse(why, why_len, "unpacked size over the limit of %lld bytes",
                      static_cast<long long>(max_bytes));
    }
  }
  return 0;
}

}  // namespace

int package_download_argv(const char *url, const char *out_path, const char **argv, int max) {
  if (url == nullptr || out_path == nullptr || argv == nullptr)
    return -1;
  if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0)
    return -1;
  const char *args[] = {"curl",        "-q",         "--proto",    "=http,https", "--proto-redir",
                        "=http,https", "--max-time", kMaxTimeText, "-o",          out_path,
                        "--url",       url};
  constexpr int kArgs = static_cast<int>(sizeof args / sizeof args[0]);
  if (max < kArgs + 1)
    return -1;
  for (int i = 0; i < kArgs; ++i)
    argv[i] = args[i];
  argv[kArgs] = nullptr;
  return kArgs;
}

int package_download(const char *url, const char *out_path, int64_t max_archive_bytes, char *why,
                     size_t why_len) {
  const char *argv[16];
  if (package_download_argv(url, out_path, argv, 16) < 0)
    return refuse(why, why_len, "zipPath does not begin with http:// or https://");
  int rc = run_program(argv, max_archive_bytes);
  if (rc == -2) {
    (void)refuse(why, why_len, "curl could not run or was killed");
    return -2;
  }
  struct stat st {};
  if (rc != 0 && max_archive_bytes > 0 && lstat(out_path, &st) == 0 &&
      st.st_size >= max_archive_bytes) {
    (void)refuse(why, why_len, "archive larger than the limit of %lld bytes",
                 static_cast<long long>(max_archive_bytes));
    return -3;
  }
  return rc;
}

int package_verify_signature(const char *zip_path, const char *key_path, char *why,
                             size_t why_len) {
  pkey_guard key = read_public_key(key_path, why, why_len);
  if (key == nullptr)
    return -1;
  mapped_file f;
  if (f.open_file(zip_path) != 0)
    return refuse(why, why_len, "archive cannot be read (%s)", strerror(errno));
  long eocd = find_signed_eocd(f, why, why_len);
  if (eocd < 0)
    return -1;
  unsigned char sig[kSignatureLen];
  const unsigned char *hex = f.data + f.size - kPackageSignatureHexLen;
  for (size_t i = 0; i < kSignatureLen; ++i) {
    int hi = lower_hex_value(hex[2 * i]);
    int lo = lower_hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return refuse(why, why_len, "package signature is not hexadecimal");
    sig[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  md_ctx_guard ctx(EVP_MD_CTX_new());
  bool ok =
      ctx != nullptr &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), sig, sizeof sig, f.data, f.size - kPackageSignatureHexLen) == 1;
  if (!ok)
    return refuse(why, why_len, "package signature does not verify");
  return 0;
}

int package_check_entries(const char *zip_path, int64_t max_bytes, char *why, size_t why_len) {
  mapped_file f;
  if (f.open_file(zip_path) != 0)
    return refuse(why, why_len, "archive cannot be read (%s)", strerror(errno));
  long eocd_off = find_signed_eocd(f, why, why_len);
  if (eocd_off < 0)
    return -1;
  std::vector<entry_info> entries;
  return read_entries(f, eocd_off, max_bytes, &entries, why, why_len);
}

int package_unpack(const char *zip_path, const char *staging_dir, int64_t max_bytes, char *why,
                   size_t why_len) {
  bool empty = true;
  {
    dir_guard d(opendir(staging_dir));
    if (d == nullptr)
      return refuse(why, why_len, "staging folder cannot be opened (%s)", strerror(errno));
    while (struct dirent *e = readdir(d.get())) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        empty = false;
    }
  }
  if (!empty)
    return refuse(why, why_len, "staging folder is not empty");
  // What unzip must produce: every entry, and the folders above them.
  std::map<std::string, expected_entry> expected;
  int64_t largest = 0;
  {
    mapped_file f;
    if (f.open_file(zip_path) != 0)
      return refuse(why, why_len, "archive cannot be read (%s)", strerror(errno));
    long eocd_off = find_signed_eocd(f, why, why_len);
    std::vector<entry_info> entries;
    if (eocd_off < 0 || read_entries(f, eocd_off, max_bytes, &entries, why, why_len) != 0)
      return -1;
    for (const entry_info &en : entries) {
      expected[en.name] = expected_entry{en.folder, en.size};
      if (!en.folder && en.size > largest)
        largest = en.size;
      for (size_t slash = en.name.find('/'); slash != std::string::npos;
           slash = en.name.find('/', slash + 1))
        (void)expected.emplace(en.name.substr(0, slash), expected_entry{true, 0});
    }
  }
  const char *argv[] = {"unzip", "-qq", "-n", "-d", staging_dir, zip_path, nullptr};
  // At least one byte: a limit of 0 would mean none.
  int rc = run_program(argv, largest > 0 ? largest : 1);
  if (rc != 0)
    return refuse(why, why_len, "unzip ended with status %d", rc);
  int64_t total = 0;
  size_t found = 0;
  if (walk_unpacked(staging_dir, "", expected, &found, &total, max_bytes, why, why_len) != 0)
    return -1;
  if (found != expected.size())
    return refuse(why, why_len, "unpacked files differ from the archive's list");
  std::string top = std::string(staging_dir) + "/qm_ota";
  struct stat st {};
  if (lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse(why, why_len, "package has no top folder qm_ota");
  return 0;
}

int package_install(const char *staging_dir, const char *ota_dir, const char *workdir) {
  std::string top = std::string(staging_dir) + "/qm_ota";
  dir_guard d(opendir(top.c_str()));
  if (d == nullptr)
    return -1;
  int rc = 0;
  while (struct dirent *e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    std::string from = top + "/" + e->d_name;
    std::string to = std::string(ota_dir) + "/" + e->d_name;
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      (void)package_remove_tree(to.c_str());
    if (rename(from.c_str(), to.c_str()) != 0)
      rc = -1;
  }
  d.reset();
  std::string start_from = std::string(ota_dir) + "/start.sh";
  std::string start_to = std::string(workdir) + "/start.sh";
  if (rename(start_from.c_str(), start_to.c_str()) != 0)
    rc = -1;
  return rc;
}

int package_remove_tree(const char *path) {
  struct stat st {};
  if (lstat(path, &st) != 0)
    return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode))
    return unlink(path) == 0 ? 0 : -1;
  int rc = 0;
  {
    dir_guard d(opendir(path));
    if (d == nullptr)
      return -1;
    while (struct dirent *e = readdir(d.get())) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
        continue;
      std::string child = std::string(path) + "/" + e->d_name;
      if (package_remove_tree(child.c_str()) != 0)
        rc = -1;
    }
  }
  if (rmdir(path) != 0)
    rc = -1;
  return rc;
}

int package_generate_keys(const char *private_pem, const char *public_pem, char *why,
                          size_t why_len) {
  pkey_guard key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (key == nullptr)
    return refuse(why, why_len, "key generation failed");
  {
    fd_guard fd(open(private_pem, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0)
      (void)fchmod(fd.get(), 0600);
    file_guard f(fd.get() >= 0 ? fdopen(fd.get(), "w") : nullptr);
    if (f == nullptr)
      return refuse(why, why_len, "cannot write %s (%s)", private_pem, strerror(errno));
    (void)fd.release();  // the stream owns it now
    if (PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return refuse(why, why_len, "cannot write %s", private_pem);
  }
  // Neither key file is written through a symbolic link.
  fd_guard fd(open(public_pem, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  file_guard f(fd.get() >= 0 ? fdopen(fd.get(), "w") : nullptr);
  if (f == nullptr)
    return refuse(why, why_len, "cannot write %s (%s)", public_pem, strerror(errno));
  (void)fd.release();  // the stream owns it now
  if (PEM_write_PUBKEY(f.get(), key.get()) != 1)
    return refuse(why, why_len, "cannot write %s", public_pem);
  return 0;
}

int package_sign(const char *private_pem, const char *in_zip, const char *out_zip, char *why,
                 size_t why_len) {
  pkey_guard key;
  {
    file_guard f(fopen(private_pem, "re"));
    if (f == nullptr)
      return refuse(why, why_len, "private key %s cannot be read (%s)", private_pem,
                    strerror(errno));
    key.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  }
  if (key == nullptr || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    return refuse(why, why_len, "private key %s is not an Ed25519 PEM key", private_pem);
  std::string data;
  {
    mapped_file f;
    if (f.open_file(in_zip) != 0)
      return refuse(why, why_len, "archive %s cannot be read (%s)", in_zip, strerror(errno));
    data.assign(reinterpret_cast<const char *>(f.data), f.size);
  }
  // An earlier signature of this format is dropped first.
  if (data.size() >= kEocdSize + kSignatureCommentLen) {
    size_t eocd = data.size() - kEocdSize - kSignatureCommentLen;
    const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + eocd;
    if (le32(p) == kEocdMagic && le16(p + 20) == kSignatureCommentLen &&
        memcmp(p + kEocdSize, kPackageSignatureTag, kTagLen) == 0) {
      data.resize(eocd + kEocdSize);
      data[eocd + 20] = 0;
      data[eocd + 21] = 0;
    }
  }
  const auto *u = reinterpret_cast<const unsigned char *>(data.data());
  if (data.size() < kEocdSize || le32(u + data.size() - kEocdSize) != kEocdMagic ||
      le16(u + data.size() - 2) != 0)
    return refuse(why, why_len, "%s is not a zip archive without a comment", in_zip);
  data[data.size() - 2] = static_cast<char>(kSignatureCommentLen & 0xFF);
  data[data.size() - 1] = static_cast<char>(kSignatureCommentLen >> 8);
  data.append(kPackageSignatureTag, kTagLen);
  unsigned char sig[kSignatureLen];
  size_t sig_len = sizeof sig;
  md_ctx_guard ctx(EVP_MD_CTX_new());
  bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char *>(data.data()),
                     data.size()) == 1 &&
      sig_len == kSignatureLen;
  if (!ok)
    return refuse(why, why_len, "signing failed");
  static const char kHexDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kSignatureLen; ++i) {
    data.push_back(kHexDigits[sig[i] >> 4]);
    data.push_back(kHexDigits[sig[i] & 15]);
  }
  if (file_replace_atomic(out_zip, data.data(), static_cast<unsigned>(data.size()), 0644) != 0)
    return refuse(why, why_len, "cannot write %s (%s)", out_zip, strerror(errno));
  return 0;
}
