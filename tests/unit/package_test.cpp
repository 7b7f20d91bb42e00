// Firmware package checks on real files: archives made by the real zip tool
// and by a small writer that can produce what zip refuses to (".." names,
// absolute names, lying sizes), signed with real Ed25519 keys, unpacked
// with the real unzip, downloaded with the real curl from a loopback server.
#include "cloud/package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support_common.h"

namespace {

using ts_test::file_exists;
using ts_test::read_file;
using ts_test::TempDir;
using ts_test::write_file;

// Computes the CRC-32 that zip headers carry, one bit at a time and without a table. The register
// starts with its bits set and is inverted at the end, so an entry with empty data gets 0. unzip
// compares this value with the data it writes, so a wrong CRC would make an archive fail for
// another reason than the one under test.
uint32_t crc32_of(const std::string &s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    crc ^= c;
    // 0u - (crc & 1u) is a mask: all ones when the lowest bit is set, zero otherwise. The
    // polynomial is therefore mixed in exactly when a 1 is shifted out, without a branch.
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the low 16 bits in little-endian order, as zip needs, whatever the byte order of the
// machine. Higher bits of v are dropped, so a name length or entry count must stay below 65536.
void put16(std::string &s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// The low half goes first: 0x04034b50 becomes the bytes 50 4b 03 04, which is the "PK\x03\x04"
// that later tests search for when they patch headers.
void put32(std::string &s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// One entry for make_zip. The name is written as it stands, without a check, and the mode includes
// the file-type bits: the default 0100644 is a regular file, while 0120777 makes a symbolic link
// whose data is the link's target.
struct zip_entry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // Unix mode kept in the external attributes
};

// A zip archive of stored (uncompressed) entries, no archive comment.
std::string make_zip(const std::vector<zip_entry> &entries) {
  // Local headers with their data grow in out while the central directory is collected in a second
  // buffer. The directory can only be appended after the last entry, but its records are easiest
  // to fill while the entry's offset and CRC are at hand.
  std::string out, central;
  for (const auto &e : entries) {
    // Taken before the local header is written, since the central record must point at the start
    // of that header.
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t crc = crc32_of(e.data);
    put32(out, 0x04034b50);
    put16(out, 10);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // Compressed and unpacked size are the same number because the data is stored as it is. This
    // also leaves the data bytes readable in the archive, which the case with a second end record
    // depends on.
    put32(out, static_cast<uint32_t>(e.data.size()));
    put32(out, static_cast<uint32_t>(e.data.size()));
    put16(out, static_cast<unsigned>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;
    put32(central, 0x02014b50);
    // The 3 in the high byte names Unix as the system that made the entry. Readers then take the
    // upper 16 bits of the external attributes as a Unix mode; without it the link and device
    // cases would lose their meaning.
    put16(central, (3u << 8) | 30u);
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(e.data.size()));
    put32(central, static_cast<uint32_t>(e.data.size()));
    put16(central, static_cast<unsigned>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, static_cast<uint32_t>(e.mode) << 16);
    put32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended. For one entry "qm_ota/start.sh" with data "x"
  // it is 30 + 15 + 1 = 46; the directory takes 46 + 15 = 61 bytes, and the 22-byte end record
  // starts at 107.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  // The length of the archive comment. Zero marks the archive as unsigned here: package_sign puts
  // the signature behind this point.
  put16(out, 0);
  return out;
}

// Returns the raw status of system(), which is 0 when the command succeeded; callers compare it
// with 0 or ignore it, and no exit code is taken from it. A shell reads the command, so callers
// put paths in single quotes, and those paths must hold no single quote themselves.
int sh(const std::string &cmd) {
  return system(cmd.c_str());
}

// A package server whose answer never ends: "/sized" announces a huge
// Content-Length, anything else announces no size at all.
const char kEndlessServer[] = R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'application/zip')
        if self.path == '/sized':
            self.send_header('Content-Length', str(300 << 20))
        self.end_headers()
        block = bytes(65536)
        try:
            while True:
                self.wfile.write(block)
        except OSError:
            pass
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

// Gives each test its own folder and two fresh key pairs, one the station accepts and one it does
// not. The helpers build an archive, sign() signs it, and check() takes it through the station's
// steps and leaves the unpacked files in staging_ for package_install or for a direct look.
class PackageTest : public ::testing::Test {
 protected:
  // The second pair is as valid as the first, so a package signed with it fails because of whose
  // key it is and not because of a damaged signature.
  void SetUp() override {
    char why[256] = {};
    ASSERT_EQ(package_generate_keys(key_.c_str(), pub_.c_str(), why, sizeof why), 0) << why;
    ASSERT_EQ(package_generate_keys(other_key_.c_str(), other_pub_.c_str(), why, sizeof why), 0);
  }

  // Signs `unsigned_zip` with the station's key into a new file.
  std::string sign(const std::string &unsigned_zip, const std::string &key = "") {
    // The signed copy lies beside its source, which stays unchanged: signing "p.zip" twice gives
    // "p.zip.signed" and then "p.zip.signed.signed", so both can be compared afterwards.
    std::string out = unsigned_zip + ".signed";
    char why[256] = {};
    // An empty key selects the release key. EXPECT is used instead of ASSERT in the helpers that
    // return a value, because a fatal assertion needs a void function; after a failure the path is
    // still returned and the test goes on.
    EXPECT_EQ(package_sign((key.empty() ? key_ : key).c_str(), unsigned_zip.c_str(), out.c_str(),
                           why, sizeof why),
              0)
        << why;
    return out;
  }

  std::string write_zip(const std::string &name, const std::vector<zip_entry> &entries) {
    std::string path = dir_.file(name);
    EXPECT_TRUE(write_file(path, make_zip(entries)));
    return path;
  }

  // A package made with the real zip tool from a qm_ota folder.
  std::string real_package(const std::string &name) {
    // The source folder carries the archive's name, so several packages in one test do not mix
    // their files. The tree has the three things an install must treat rightly: start.sh, a
    // firmware file and a file in a subfolder.
    std::string src = dir_.file("src_" + name);
    EXPECT_EQ(sh("mkdir -p '" + src + "/qm_ota/sub'"), 0);
    EXPECT_TRUE(write_file(src + "/qm_ota/start.sh", "#!/bin/sh\necho started\n"));
    EXPECT_TRUE(write_file(src + "/qm_ota/F8_TAG_1.0.7.bin", std::string(5000, 'x')));
    EXPECT_TRUE(write_file(src + "/qm_ota/sub/notes.txt", "notes"));
    std::string zip = dir_.file(name);
    // zip stores names relative to the current folder, so it must run inside src for them to begin
    // with "qm_ota/", the top folder that package_check_entries asks for.
    EXPECT_EQ(sh("cd '" + src + "' && zip -qr '" + zip + "' qm_ota"), 0);
    return zip;
  }

  // An archive written by Python's zipfile, as a release pipeline in Python
  // makes it: `body` runs inside "with zipfile.ZipFile(path, 'w', method)
  // as z:" (struct, zlib and zipfile imported), `after` afterwards with the
  // archive's bytes in the bytearray b, which is then written back.
  std::string python_zip(const std::string &name, const std::string &body,
                         const std::string &after = "") {
    std::string path = dir_.file(name);
    std::string script =
        "import struct, sys, warnings, zipfile, zlib\nwarnings.simplefilter('ignore')\n"
        "path = sys.argv[1]\nwith zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n";
    size_t start = 0;
    // Indents each line of the body by four spaces so that it falls inside the with block. A last
    // line without a newline counts too: for "a\nb" the loop takes 0 to 1, then 2 to 3, and ends
    // with start at 4.
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string::npos)
        end = body.size();
      script += "    " + body.substr(start, end - start) + "\n";
      start = end + 1;
    }
    // This part is not indented, so it runs after the with block has closed the archive. The
    // central directory is written on closing; reading the bytes earlier would miss it, and
    // `after` could not patch it.
    script += "b = bytearray(open(path, 'rb').read())\n" + after + "\nopen(path, 'wb').write(b)\n";
    EXPECT_TRUE(write_file(path + ".py", script));
    // The script is shown when Python fails, since body and after are pasted in as text and a
    // quoting or indentation mistake is easiest to see in the assembled source.
    EXPECT_EQ(sh("python3 '" + path + ".py' '" + path + "'"), 0) << script;
    return path;
  }

  // Runs the station's checks in the station's order; "" when accepted,
  // otherwise the refusal. Unpacks into a fresh staging folder.
  std::string check(const std::string &zip, int64_t max_bytes = 1 << 20) {
    // The first step that refuses ends the run, and its text is the result. The order matters to
    // the tests: a broken signature hides a bad entry, so archives with bad entries must be signed
    // properly before their own refusal can show.
    char why[256] = {};
    if (package_verify_signature(zip.c_str(), pub_.c_str(), why, sizeof why) != 0)
      return why;
    if (package_check_entries(zip.c_str(), max_bytes, why, sizeof why) != 0)
      return why;
    // A new number for each run, because package_unpack refuses a folder that is not empty.
    // staging_ changes only here, after signature and entries have passed; when one of those
    // refuses, it still names the folder of an earlier run.
    staging_ = dir_.file("staging" + std::to_string(++staging_count_));
    if (mkdir(staging_.c_str(), 0755) != 0)
      return "mkdir failed";
    if (package_unpack(zip.c_str(), staging_.c_str(), max_bytes, why, sizeof why) != 0)
      return why;
    return "";
  }

  // Must stay the first member: members are initialised in the order they are declared, and the
  // four key paths below are built from dir_.
  TempDir dir_;
  std::string key_ = dir_.file("release.pem");
  std::string pub_ = dir_.file("release.pub");
  std::string other_key_ = dir_.file("other.pem");
  std::string other_pub_ = dir_.file("other.pub");
  std::string staging_;
  int staging_count_ = 0;
};

// The whole path of a good package: build, sign, check, install. It is the counterpart of the
// refusals below, which would prove little if nothing were accepted.
TEST_F(PackageTest, SignedPackageFromZipToolIsAcceptedAndInstalled) {
  std::string signed_zip = sign(real_package("p.zip"));
  ASSERT_EQ(check(signed_zip), "");
  std::string ota = dir_.file("ota");
  ASSERT_EQ(mkdir(ota.c_str(), 0755), 0);
  // The content of qm_ota goes straight into the ota folder, without the qm_ota level, while
  // start.sh goes to the folder in the third argument. The checks below look at both sides,
  // start.sh being absent from ota and present beside it.
  ASSERT_EQ(package_install(staging_.c_str(), ota.c_str(), dir_.path().c_str()), 0);
  EXPECT_EQ(read_file(ota + "/F8_TAG_1.0.7.bin"), std::string(5000, 'x'));
  EXPECT_EQ(read_file(ota + "/sub/notes.txt"), "notes");
  EXPECT_FALSE(file_exists(ota + "/start.sh"));
  EXPECT_EQ(read_file(dir_.file("start.sh")), "#!/bin/sh\necho started\n");
}

// The two files can be compared byte for byte because Ed25519 is deterministic: the same key and
// message give the same signature. If a second signing added to the first signature instead of
// replacing it, the files would differ in length.
TEST_F(PackageTest, SigningTwiceReplacesTheSignatureAndTheOpensslCliAgrees) {
  std::string once = sign(real_package("p.zip"));
  std::string twice = sign(once);
  EXPECT_EQ(read_file(once), read_file(twice));
  // The signature is a plain Ed25519 signature over everything before its
  // hexadecimal digits: the openssl command-line tool checks it the same way.
  std::string data = read_file(once);
  // The signature is the tail of the file in hexadecimal. Two digits make one byte below, so "a3"
  // becomes 163, and the command-line tool gets the raw signature it expects.
  std::string hex = data.substr(data.size() - kPackageSignatureHexLen);
  std::string sig;
  for (size_t i = 0; i < hex.size(); i += 2)
    sig.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // The signed message is the file without its digits. It therefore takes in the end record and
  // its comment length, and a change there breaks the signature as well.
  ASSERT_TRUE(write_file(dir_.file("msg"), data.substr(0, data.size() - hex.size())));
  ASSERT_TRUE(write_file(dir_.file("sig"), sig));
  // -rawin hands over the message itself and not a digest of it, which Ed25519 needs.
  EXPECT_EQ(sh("openssl pkeyutl -verify -pubin -inkey '" + pub_ + "' -rawin -in '" +
               dir_.file("msg") + "' -sigfile '" + dir_.file("sig") + "' >/dev/null"),
            0);
}

// Every way a package can be broken or hostile, each refused before
// anything reaches the ota folder.
TEST_F(PackageTest, RefusedPackages) {
  const std::string good = sign(real_package("p.zip"));
  const std::string good_bytes = read_file(good);
  // Writes the given bytes without signing them again, so what is tested is damage done to an
  // archive after it was signed.
  auto variant = [&](const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    EXPECT_TRUE(write_file(path, bytes));
    return path;
  };
  // Builds a complete 22-byte end record, the 4-byte signature and 18 zeros, to be hidden inside a
  // file's data. Readers find the end record by searching for its signature, so two of them leave
  // open which directory is meant.
  std::string hidden_eocd_data = "padding";
  put32(hidden_eocd_data, 0x06054b50);
  hidden_eocd_data += std::string(18, '\0');
  // make is a function so that an archive is built when its turn comes, inside the SCOPED_TRACE of
  // its case; a failure while building then names the case it belongs to.
  struct refused_case {
    const char *what;
    std::function<std::string()> make;
    const char *reason;  // a part of the refusal text
  };
  // The first cases have a missing, foreign or damaged signature. From the second end record on,
  // the archives are signed with the release key, so the signature cannot be what refuses them and
  // the reason must lie in their content.
  const refused_case cases[] = {
      {"unsigned", [&] { return real_package("u.zip"); }, "not where the comment length says"},
      {"signed with another key", [&] { return sign(real_package("o.zip"), other_key_); },
       "does not verify"},
      {"truncated by one byte",
       [&] { return variant("t1", good_bytes.substr(0, good_bytes.size() - 1)); },
       "not where the comment length says"},
      {"truncated to half",
       [&] { return variant("t2", good_bytes.substr(0, good_bytes.size() / 2)); },
       "not where the comment length says"},
      {"junk appended", [&] { return variant("j", good_bytes + "junk"); },
       "not where the comment length says"},
      {"not a zip", [&] { return variant("n", std::string(300, 'z')); }, "comment length"},
      {"empty file", [&] { return variant("e", ""); }, "not a signed zip archive"},
      {"second end record",
       [&] {
         return sign(write_zip("eocd2.zip",
                               {{"qm_ota/start.sh", "x"}, {"qm_ota/tail.bin", hidden_eocd_data}}));
       },
       "second end-of-central-directory record"},
      {"entry with ..",
       [&] {
         return sign(write_zip("dd.zip", {{"qm_ota/start.sh", "x"}, {"qm_ota/../../evil", "x"}}));
       },
       "\"..\" component"},
      {"entry that is only ..",
       [&] {
         return sign(write_zip("d2.zip", {{"qm_ota/start.sh", "x"}, {"../evil", "x"}}));
       },
       "\"..\" component"},
      {"absolute entry",
       [&] {
         return sign(write_zip("abs.zip", {{"qm_ota/start.sh", "x"}, {"/tmp/evil", "x"}}));
       },
       "absolute path"},
      {"backslash entry",
       [&] {
         // Split at "/", this name is a single component and not "..", so the check for ".." would
         // let it pass. The backslash itself has to be the reason for the refusal.
         return sign(write_zip("bs.zip", {{"qm_ota/start.sh", "x"}, {"qm_ota\\..\\evil", "x"}}));
       },
       "backslash"},
      {"symbolic link entry",
       [&] {
         return sign(
             write_zip("ln.zip", {{"qm_ota/start.sh", "x"}, {"qm_ota/l", "/etc", 0120777}}));
       },
       "symbolic link"},
      {"symbolic link from the zip tool",
       [&] {
         std::string src = dir_.file("lnsrc");
         EXPECT_EQ(sh("mkdir -p '" + src + "/qm_ota' && ln -s /etc '" + src + "/qm_ota/etc'"), 0);
         std::string zip = dir_.file("zipln.zip");
         // -y stores the link itself. Without it zip would follow the link and pack the content of
         // /etc as ordinary files.
         EXPECT_EQ(sh("cd '" + src + "' && zip -qry '" + zip + "' qm_ota"), 0);
         return sign(zip);
       },
       "symbolic link"},
      {"FIFO entry",
       [&] {
         // The type is in the octal digits above the permissions: 010000 is a FIFO, 020000 a
         // character device, 060000 a block device and 0140000 a socket. The permissions are 0644
         // in all four cases, so the type alone decides.
         return sign(write_zip("dev.zip", {{"qm_ota/start.sh", "x"}, {"qm_ota/fifo", "", 010644}}));
       },
       "not a regular file or folder"},
      {"character device entry",
       [&] {
         return sign(write_zip("chr.zip", {{"qm_ota/start.sh", "x"}, {"qm_ota/tty", "", 020644}}));
       },
       "not a regular file or folder"},
      {"block device entry",
       [&] {
         return sign(write_zip("blk.zip", {{"qm_ota/start.sh", "x"}, {"qm_ota/sda", "", 060644}}));
       },
       "not a regular file or folder"},
      {"socket entry",
       [&] {
         return sign(write_zip("sock.zip", {{"qm_ota/start.sh", "x"}, {"qm_ota/s", "", 0140644}}));
       },
       "not a regular file or folder"},
      {"symbolic link from Python's zipfile",
       [&] {
         return sign(python_zip("pyln.zip",
                                "z.writestr('qm_ota/start.sh', 'x')\n"
                                "i = zipfile.ZipInfo('qm_ota/etc')\n"
                                "i.external_attr = 0o120777 << 16\n"
                                "z.writestr(i, '/etc')"));
       },
       "symbolic link"},
      {"\".\" component",
       [&] {
         // This name and the next case's "qm_ota//start.sh" lead to the same file as
         // "qm_ota/start.sh" but differ from it as text, so a plain comparison of names would not
         // find the repetition.
         return sign(write_zip("dot.zip", {{"qm_ota/start.sh", "x"}, {"qm_ota/./start.sh", "y"}}));
       },
       "\".\" component"},
      {"empty component",
       [&] {
         return sign(write_zip("dsl.zip", {{"qm_ota/start.sh", "x"}, {"qm_ota//start.sh", "y"}}));
       },
       "empty component"},
      {"no top folder qm_ota",
       [&] {
         return sign(write_zip("top.zip", {{"other/start.sh", "x"}}));
       },
       "no top folder qm_ota"},
      {"declared size over the limit",
       [&] {
         // The archive is honest: it declares 3 000 000 bytes against check()'s default limit of 1
         // << 20 = 1 048 576. The zeros compress to very little, so it is the declared unpacked
         // size that counts and not the size of the archive.
         std::string src = dir_.file("big");
         EXPECT_EQ(sh("mkdir -p '" + src + "/qm_ota' && head -c 3000000 /dev/zero > '" + src +
                      "/qm_ota/zeros.bin'"),
                   0);
         std::string zip = dir_.file("big.zip");
         EXPECT_EQ(sh("cd '" + src + "' && zip -qr '" + zip + "' qm_ota"), 0);
         return sign(zip);
       },
       "declared unpacked size over the limit"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.make();
    std::string why = check(path);
    // An accepted package fails here too: check() then returns "", in which no reason can be
    // found.
    EXPECT_NE(why.find(c.reason), std::string::npos) << "refusal: \"" << why << "\"";
  }
}

TEST_F(PackageTest, OneAlteredByteAnywhereIsRefused) {
  const std::string good = sign(real_package("p.zip"));
  const std::string bytes = read_file(good);
  // Offsets across local headers, file data, the central directory, the end
  // record, the signature tag and the signature digits.
  std::vector<size_t> offsets = {0, 5, 40, 100, bytes.size() / 2};
  // Steps back from the last byte in sevens, 1, 8, 15 up to 246, which gives 36 offsets near the
  // end, where directory, end record and signature lie close together.
  for (size_t back = 1; back <= 250; back += 7)
    offsets.push_back(bytes.size() - back);
  for (size_t off : offsets) {
    SCOPED_TRACE(off);
    std::string altered = bytes;
    // Flipping the lowest bit gives a different byte whatever the value was, for example '0'
    // becomes '1' among the signature digits. Writing a fixed value could leave the file unchanged
    // and the test without meaning.
    altered[off] = static_cast<char>(altered[off] ^ 0x01);
    std::string path = dir_.file("alt");
    ASSERT_TRUE(write_file(path, altered));
    // Just some refusal is asked for, since the reason depends on where the byte lies: a changed
    // length field and a changed digit are noticed by different checks.
    EXPECT_NE(check(path), "");
  }
}

TEST_F(PackageTest, AZipBombThatUnderstatesItsSizeStopsAtTheLimit) {
  // 4 MB of zeros deflate to a few kilobytes; both headers then claim 100
  // bytes, so the declared total passes and only the unpack can notice.
  std::string src = dir_.file("bomb");
  ASSERT_EQ(sh("mkdir -p '" + src + "/qm_ota' && head -c 4000000 /dev/zero > '" + src +
               "/qm_ota/zeros.bin'"),
            0);
  std::string zip = dir_.file("bomb.zip");
  ASSERT_EQ(sh("cd '" + src + "' && zip -q -r '" + zip + "' qm_ota"), 0);
  std::string bytes = read_file(zip);
  // Writes the value in place in little-endian order. The length of the archive does not change,
  // so the offsets in its directory still hold.
  auto patch32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
      bytes[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  // Finds both headers of the file by signature and name. The name begins 30 bytes into a local
  // header and 46 into a central record; the unpacked size is at 22 and 24. Both must tell the
  // same lie, or the disagreement between them could be noticed first.
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (bytes.compare(i, 4, "PK\x03\x04") == 0 &&
        bytes.compare(i + 30, 16, "qm_ota/zeros.bin") == 0)
      patch32(i + 22, 100);
    if (bytes.compare(i, 4, "PK\x01\x02") == 0 &&
        bytes.compare(i + 46, 16, "qm_ota/zeros.bin") == 0)
      patch32(i + 24, 100);
  }
  ASSERT_TRUE(write_file(zip, bytes));
  // Signed after the patch, so the signature covers the false sizes and verifies. The refusal then
  // has to come from the unpacking.
  std::string why = check(sign(zip), 1 << 20);
  EXPECT_NE(why.find("unzip ended with status"), std::string::npos) << why;
  struct stat st {};
  // unzip may leave a partial file or none, and both are fine; what matters is that a file left
  // behind is no larger than the limit.
  if (stat((staging_ + "/qm_ota/zeros.bin").c_str(), &st) == 0) {
    EXPECT_LE(st.st_size, 1 << 20);
  }
}

TEST_F(PackageTest, UnreadableKeysRefuseEveryPackage) {
  const std::string good = sign(real_package("p.zip"));
  ASSERT_TRUE(write_file(dir_.file("garbage.pub"), "not a key\n"));
  // A well-formed PEM public key of another algorithm. It gets past the parsing that stops
  // garbage.pub, so the check of the key type is reached on its own.
  ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
               "openssl pkey -pubout -out '" +
               dir_.file("rsa.pub") + "' 2>/dev/null"),
            0);
  struct key_case {
    std::string path;
    const char *reason;
  };
  const key_case cases[] = {
      {dir_.file("missing.pub"), "cannot be read"},
      {dir_.path(), "cannot be read"},  // a folder
      {dir_.file("garbage.pub"), "not a PEM public key"},
      {dir_.file("rsa.pub"), "not an Ed25519 key"},
      {"", "cannot be read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    char why[256] = {};
    EXPECT_EQ(package_verify_signature(good.c_str(), c.path.c_str(), why, sizeof why), -1);
    // The package is good in each case, so the key must be what refuses it. The text has to name
    // the public key as well as the reason, which keeps a key problem apart from a bad package.
    EXPECT_NE(std::string(why).find("public key"), std::string::npos) << why;
    EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
  }
}

TEST_F(PackageTest, UnpackOnlyIntoAnEmptyFolder) {
  const std::string good = sign(real_package("p.zip"));
  // Made by hand and passed to package_unpack directly, because check() creates a fresh folder for
  // each run and would not reach this refusal.
  std::string staging = dir_.file("busy");
  ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(staging + "/left", "x"));
  char why[256] = {};
  EXPECT_EQ(package_unpack(good.c_str(), staging.c_str(), 1 << 20, why, sizeof why), -1);
  EXPECT_STREQ(why, "staging folder is not empty");
}

// Python's zipfile writes Unix permission bits without file-type bits
// (0o600 by default in writestr); unzip makes such entries regular files,
// and so does the station. These were refused as "not a regular file or
// folder" before.
TEST_F(PackageTest, ArchivesFromPythonZipfileAreAccepted) {
  struct python_case {
    const char *what;
    const char *body;
    mode_t start_mode;  // permission bits start.sh must get
  };
  // The three cases differ in what the mode field holds: permissions alone by default, permissions
  // alone set by hand, and full type bits with folders as entries of their own. start.sh has
  // different permissions in each, so a fixed mode given on install would show.
  const python_case cases[] = {
      {"writestr defaults (0o600, no type bits)",
       "z.writestr('qm_ota/start.sh', '#!/bin/sh\\necho py\\n')\n"
       "z.writestr('qm_ota/F8_TAG_2.0.1.bin', b'\\xf8' * 3000)\n"
       "z.writestr('qm_ota/sub/notes.txt', 'notes')",
       0600},
      {"0o755 << 16 on every entry",
       "for n, d in (('qm_ota/start.sh', '#!/bin/sh\\necho py\\n'),\n"
       "             ('qm_ota/F8_TAG_2.0.1.bin', b'\\xf8' * 3000),\n"
       "             ('qm_ota/sub/notes.txt', 'notes')):\n"
       "    i = zipfile.ZipInfo(n)\n"
       "    i.external_attr = 0o755 << 16\n"
       "    i.compress_type = zipfile.ZIP_DEFLATED\n"
       "    z.writestr(i, d)",
       0755},
      {"folders written as entries, files with their type bits",
       "z.writestr('qm_ota/', '')\n"
       "z.writestr('qm_ota/sub/', '')\n"
       "i = zipfile.ZipInfo('qm_ota/start.sh')\n"
       "i.external_attr = 0o100750 << 16\n"
       "z.writestr(i, '#!/bin/sh\\necho py\\n')\n"
       "z.writestr('qm_ota/F8_TAG_2.0.1.bin', b'\\xf8' * 3000)\n"
       "z.writestr('qm_ota/sub/notes.txt', 'notes')",
       0750},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = sign(python_zip("py" + std::to_string(++n) + ".zip", c.body));
    ASSERT_EQ(check(zip), "");
    // A work folder per case, with ota inside it: start.sh lands directly in work, so a shared
    // folder would let one case see the file of the case before.
    std::string work = dir_.file("pywork" + std::to_string(n));
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work + "/ota").c_str(), 0755), 0);
    ASSERT_EQ(package_install(staging_.c_str(), (work + "/ota").c_str(), work.c_str()), 0);
    EXPECT_EQ(read_file(work + "/start.sh"), "#!/bin/sh\necho py\n");
    EXPECT_EQ(read_file(work + "/ota/F8_TAG_2.0.1.bin"), std::string(3000, '\xf8'));
    EXPECT_EQ(read_file(work + "/ota/sub/notes.txt"), "notes");
    struct stat st {};
    ASSERT_EQ(stat((work + "/start.sh").c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves the permissions, so 0100750 is compared as
    // 0750.
    EXPECT_EQ(st.st_mode & 0777, c.start_mode);
  }
}

// Archives that plain unzip installs differently from what its central
// directory lists: each is shown to fool unzip first, then refused before
// unzip runs.
TEST_F(PackageTest, WhatUnzipWouldInstallMustBeWhatWasChecked) {
  // make builds the unsigned archive, so the same file can be given to plain unzip first and
  // signed for check() afterwards. fools_unzip may be null, and the trial with plain unzip is then
  // left out.
  struct fooling_case {
    const char *what;
    std::function<std::string()> make;
    // What plain "unzip -n" does with it, seen in its output folder.
    std::function<bool(const std::string &out)> fools_unzip;
    const char *reason;
  };
  const fooling_case cases[] = {
      {"a name given twice: unzip -n silently keeps the first",
       [&] {
         // Python warns about the repeated name but writes both entries; python_zip silences the
         // warning.
         return python_zip("dup.zip",
                           "z.writestr('qm_ota/start.sh', 'first')\n"
                           "z.writestr('qm_ota/start.sh', 'second')");
       },
       [](const std::string &out) { return read_file(out + "/qm_ota/start.sh") == "first"; },
       "entry 1 repeats the name of entry 0"},
      {"a file after a same-named folder: unzip skips the file",
       [&] {
         // The trailing slash makes the first of the two a folder entry. Without the slash the
         // names are equal, which is how the refusal can speak of a repeated name.
         return python_zip("dirfile.zip",
                           "z.writestr('qm_ota/start.sh', 'x')\n"
                           "z.writestr('qm_ota/F8_TAG.bin/', '')\n"
                           "z.writestr('qm_ota/F8_TAG.bin', 'firmware')");
       },
       [](const std::string &out) {
         struct stat st {};
         return stat((out + "/qm_ota/F8_TAG.bin").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
       },
       "entry 2 repeats the name of entry 1"},
      {"a file used as a folder by a later entry",
       [&] {
         return python_zip("filedir.zip",
                           "z.writestr('qm_ota/start.sh', 'x')\n"
                           "z.writestr('qm_ota/sub', 'file')\n"
                           "z.writestr('qm_ota/sub/notes.txt', 'notes')");
       },
       [](const std::string &out) { return !file_exists(out + "/qm_ota/sub/notes.txt"); },
       "entry 2 uses entry 1, a file, as a folder"},
      {"a Unicode path field naming another file: unzip takes its backslashes",
       [&] {
         // The extra field holds a version byte, the CRC of the header's name and a second name
         // that replaces it. Its size counts 1 + 4 bytes before the name, so the 18 bytes of this
         // name give 23. The CRC must match "qm_ota/good.bin", or a reader would take the field as
         // outdated and ignore it.
         return python_zip("upath.zip",
                           "z.writestr('qm_ota/start.sh', 'x')\n"
                           "i = zipfile.ZipInfo('qm_ota/good.bin')\n"
                           "u = b'qm_ota\\\\..\\\\evil.bin'\n"
                           "i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1,\n"
                           "                      zlib.crc32(b'qm_ota/good.bin')) + u\n"
                           "z.writestr(i, 'data')");
       },
       [](const std::string &out) {
         // On Linux a backslash is an ordinary character in a file name, so unzip makes one file
         // with this odd name instead of going up a folder.
         return file_exists(out + "/qm_ota\\..\\evil.bin") &&
                !file_exists(out + "/qm_ota/good.bin");
       },
       "entry 1 has a Unicode path field with another name"},
      {"a local header naming another file",
       [&] {
         // find() stops at the first place where the name occurs, the local header, and the
         // central directory keeps "aaa". Both names have 14 bytes, so nothing after them moves.
         return python_zip("local.zip",
                           "z.writestr('qm_ota/start.sh', 'x')\n"
                           "z.writestr('qm_ota/aaa.bin', 'data')",
                           "at = b.find(b'qm_ota/aaa.bin')\n"
                           "b[at:at + 14] = b'qm_ota/bbb.bin'");
       },
       nullptr, "entry 1 has another name in its local header"},
      {"a declared size larger than the data",
       [&] {
         // The inner find gives the first header, start.sh; searching from one byte further gives
         // the second, the firmware file. Both of its headers claim 5000 bytes for 100 real ones,
         // so they agree with each other, and the difference shows only when the unpacked files
         // are compared with the list.
         return python_zip("over.zip",
                           "z.writestr('qm_ota/start.sh', 'x')\n"
                           "z.writestr('qm_ota/F8_TAG.bin', b'\\0' * 100)",
                           "for sig, off in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
                           "    at = b.find(sig, b.find(sig) + 1)\n"
                           "    struct.pack_into('<I', b, at + off, 5000)");
       },
       [](const std::string &out) {
         return read_file(out + "/qm_ota/F8_TAG.bin") == std::string(100, '\0');
       },
       "unpacked files differ from the archive's list"},
      {"an encrypted entry (unzip would ask for its password)",
       [&] {
         std::string src = dir_.file("encsrc");
         EXPECT_EQ(sh("mkdir -p '" + src + "/qm_ota' && echo x > '" + src + "/qm_ota/start.sh'"),
                   0);
         std::string zip = dir_.file("enc.zip");
         EXPECT_EQ(sh("cd '" + src + "' && zip -q -r -P not-a-station-secret '" + zip + "' qm_ota"),
                   0);
         return zip;
       },
       nullptr, "is encrypted"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = c.make();
    // Run on the archive before it is signed. The exit status of unzip is ignored, since the
    // question is what lies in the output folder afterwards.
    if (c.fools_unzip) {
      std::string out = dir_.file("plain" + std::to_string(++n));
      ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
      (void)sh("unzip -qq -n -d '" + out + "' '" + zip + "' </dev/null >/dev/null 2>&1");
      // Keeps the case honest: if the installed unzip treated the archive as its directory lists
      // it, the refusal below would no longer guard against a real difference, and the test says
      // so here.
      EXPECT_TRUE(c.fools_unzip(out)) << "plain unzip was not fooled";
    }
    std::string why = check(sign(zip));
    EXPECT_NE(why.find(c.reason), std::string::npos) << "refusal: \"" << why << "\"";
  }
  // A Unicode path field that names the entry itself is what careful tools
  // write; it is accepted.
  std::string same = python_zip("usame.zip",
                                "z.writestr('qm_ota/start.sh', 'x')\n"
                                "i = zipfile.ZipInfo('qm_ota/good.bin')\n"
                                "u = b'qm_ota/good.bin'\n"
                                "i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1,\n"
                                "                      zlib.crc32(u)) + u\n"
                                "z.writestr(i, 'data')");
  EXPECT_EQ(check(sign(same)), "");
  // staging_ is the folder of the check() just before, which was accepted and so got as far as
  // unpacking.
  EXPECT_EQ(read_file(staging_ + "/qm_ota/good.bin"), "data");
}

// 40 entries that each declare 1000 bytes but inflate to 500 000: the
// declared total passes, and unzip may write no file past the largest
// declared size, so the staging folder never holds more than was declared
// (it held up to 40 times the package limit before).
TEST_F(PackageTest, UnderstatedEntriesStayWithinTheirDeclaredSizes) {
  // Declared are 41 x 1000 = 41 000 bytes, far below the limit of 1 048 576, while the 40 firmware
  // files would inflate to 20 000 000. The patch goes through the local headers and then the
  // central records, so both claim 1000 for each entry.
  std::string zip = python_zip("many.zip",
                               "z.writestr('qm_ota/start.sh', 'x' * 1000)\n"
                               "for k in range(40):\n"
                               "    z.writestr('qm_ota/F8_%02d.bin' % k, b'\\0' * 500000)",
                               "at = 0\n"
                               "for sig, off in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
                               "    at = b.find(sig)\n"
                               "    while at >= 0:\n"
                               "        struct.pack_into('<I', b, at + off, 1000)\n"
                               "        at = b.find(sig, at + 4)");
  std::string why = check(sign(zip), 1 << 20);
  EXPECT_NE(why.find("unzip ended with status"), std::string::npos) << why;
  long long total = 0;
  for (int k = 0; k < 40; ++k) {
    char name[32];
    (void)snprintf(name, sizeof name, "/qm_ota/F8_%02d.bin", k);
    struct stat st {};
    // Files that are missing are skipped: unzip stops at some point, and how many files it has
    // begun by then is not laid down here.
    if (stat((staging_ + name).c_str(), &st) == 0) {
      EXPECT_LE(st.st_size, 1000) << name;
      total += st.st_size;
    }
  }
  EXPECT_LE(total, 41 * 1000);
}

// unzip runs in a session of its own: from a station that has a console as
// its controlling terminal, unzip cannot open /dev/tty (where it would ask
// for a password and wait for ever).
TEST_F(PackageTest, UnzipHasNoControllingTerminal) {
  const std::string good = sign(real_package("p.zip"));
  // This folder is put first in PATH in the child, so package_unpack finds the script below in
  // place of unzip. The script notes whether /dev/tty can be opened and then becomes the real
  // unzip, named by its full path so that it does not find itself again.
  std::string bin = dir_.file("ttybin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string marker = dir_.file("tty.marker");
  ASSERT_TRUE(
      write_file(bin + "/unzip", "#!/bin/sh\nif (: </dev/tty) 2>/dev/null; then echo tty > '" +
                                     marker + "'; else echo none > '" + marker +
                                     "'; fi\nexec /usr/bin/unzip \"$@\"\n"));
  ASSERT_EQ(chmod((bin + "/unzip").c_str(), 0755), 0);
  std::string staging = dir_.file("ttystaging");
  ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
  // The terminal, the session and PATH are changed in a child process, which leaves the test
  // program and the tests after this one as they were. The exit codes 10 to 13 tell which step
  // failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A station started from a console: a session whose terminal is a pty.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    // setsid() must come before the terminal is opened: a session has at most one controlling
    // terminal, and the new session starts without one. A freshly forked child does not lead a
    // process group, so the call is allowed.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0)
      _exit(10);
    int slave = open(ptsname(master), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
      _exit(11);
    // Proves that the child really has a controlling terminal. Without this step the script could
    // report "none" simply because there was no terminal to begin with.
    int tty = open("/dev/tty", O_RDWR);
    if (tty < 0)
      _exit(12);
    (void)close(tty);
    (void)setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    char why[256] = {};
    _exit(package_unpack(good.c_str(), staging.c_str(), 1 << 20, why, sizeof why) == 0 ? 0 : 13);
  }
  int status = 0;
  // Polls with WNOHANG instead of waiting in waitpid, so an unzip that hangs at a prompt fails the
  // test after 30 seconds and does not stop the whole run.
  ASSERT_TRUE(ts_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                  std::chrono::seconds(30)));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Also shows that the script was the one that ran, since nothing else writes the marker.
  EXPECT_EQ(read_file(marker), "none\n");
}

TEST(PackageDownloadArgv, UrlIsOneArgumentAfterUrlOption) {
  const char *argv[16];
  const char *url = "http://127.0.0.1:1/a b/'q\"; touch pwned; $(id) `id` &&x";
  // The result counts the arguments without the closing null, so 12 of them fill 13 of the 16
  // places.
  ASSERT_EQ(package_download_argv(url, "/w/ota/qm_ota.zip", argv, 16), 12);
  // -q has to come first, as curl skips its default configuration file only then. The protocol
  // list is given twice because redirects have a list of their own; with one missing, a server
  // could redirect curl to another protocol.
  const std::vector<std::string> want = {
      "curl",       "-q",  "--proto", "=http,https",       "--proto-redir", "=http,https",
      "--max-time", "600", "-o",      "/w/ota/qm_ota.zip", "--url",         url};
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(argv[i], want[i]) << i;
  EXPECT_EQ(argv[12], nullptr);
}

TEST(PackageDownloadArgv, RefusesUrlsThatAreNotHttp) {
  // The comparison with the prefix is exact: upper case, a leading blank and a single slash are
  // refused too. The entries with "-" and "@" are those that curl could read as an option or a
  // file name.
  const char *refused[] = {"",
                           "-o/etc/passwd",
                           "--config=/tmp/x",
                           "@/etc/passwd",
                           "file:///etc/passwd",
                           "ftp://127.0.0.1/x",
                           " http://127.0.0.1/x",
                           "HTTP://127.0.0.1/x",
                           "http:/127.0.0.1/x",
                           "127.0.0.1/qm_ota.zip"};
  for (const char *url : refused) {
    // Cleared first, so the null found afterwards shows that a refusal leaves no half-built
    // command behind.
    const char *argv[16] = {};
    EXPECT_EQ(package_download_argv(url, "/w/ota/qm_ota.zip", argv, 16), -1) << url;
    EXPECT_EQ(argv[0], nullptr);
  }
}

// curl is found in PATH: a recording wrapper in front of the real one shows
// the exact arguments and that no shell ever interpreted the URL.
class PackageDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
    std::string bin = dir_.file("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // Each argument is written with a NUL behind it, because blanks, quotes and even newlines can
    // be part of an argument while NUL cannot. The real curl is started by its full path; by name,
    // the script would find itself again.
    ASSERT_TRUE(write_file(bin + "/curl",
                           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" +
                               dir_.file("curl.args") + "'; done\nexec /usr/bin/curl \"$@\"\n"));
    ASSERT_EQ(chmod((bin + "/curl").c_str(), 0755), 0);
    ASSERT_EQ(setenv("PATH", (bin + ":" + old_path_).c_str(), 1), 0);
    ASSERT_EQ(mkdir(dir_.file("www").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir_.file("www/qm_ota.zip"), "package bytes"));
    port_ = ts_test::free_port();
    ASSERT_TRUE(server_.start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                               std::to_string(port_), "--directory", dir_.file("www")},
                              {}, dir_.file("server.log")));
    // Python needs a moment before it listens, and a download started too early would fail. The
    // probe calls curl by its full path, past the wrapper, so curl.args holds nothing but what
    // package_download passed.
    ASSERT_TRUE(ts_test::wait_until(
        [&] {
          return sh("/usr/bin/curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port_) +
                    "/") == 0;
        },
        std::chrono::seconds(10)));
  }
  // PATH belongs to the whole test program, so later tests would otherwise look for curl in this
  // test's folder.
  void TearDown() override {
    (void)setenv("PATH", old_path_.c_str(), 1);
  }

  // Takes an argument at each NUL, which also keeps empty ones: "a\0\0b\0" gives "a", "" and "b".
  // Without a recording the list is empty.
  std::vector<std::string> curl_args() {
    std::vector<std::string> args;
    std::string all = read_file(dir_.file("curl.args"));
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        args.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  TempDir dir_;
  std::string old_path_;
  int port_ = 0;
  ts_test::Child server_;
};

TEST_F(PackageDownload, FetchesTheArchiveFromALoopbackServer) {
  std::string out = dir_.file("qm_ota.zip");
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/qm_ota.zip";
  char why[256] = {};
  EXPECT_EQ(package_download(url.c_str(), out.c_str(), 1 << 20, why, sizeof why), 0) << why;
  EXPECT_EQ(read_file(out), "package bytes");
  auto args = curl_args();
  // One fewer than the 12 of package_download_argv, because the script's "$@" leaves out the
  // program name.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args.back(), url);
}

TEST_F(PackageDownload, UrlWithBlanksQuotesAndSemicolonsReachesCurlUnchanged) {
  std::string out = dir_.file("qm_ota.zip");
  // Read by a shell, this text would run touch in two ways, after the semicolon and inside $( ).
  // Each has its own file, so a failure shows which of them was carried out.
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/a b/'q\";touch " +
                    dir_.file("pwned") + ";$(touch " + dir_.file("pwned2") + ")";
  char why[256] = {};
  (void)package_download(url.c_str(), out.c_str(), 1 << 20, why, sizeof why);
  // The result of the download is ignored because the server has no such file; what counts is that
  // the URL arrived as one argument, unchanged.
  auto args = curl_args();
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[9], "--url");
  EXPECT_EQ(args[10], url);
  EXPECT_FALSE(file_exists(dir_.file("pwned")));
  EXPECT_FALSE(file_exists(dir_.file("pwned2")));
}

TEST_F(PackageDownload, RefusedUrlNeverStartsCurl) {
  std::string out = dir_.file("qm_ota.zip");
  for (const char *url : {"-K/etc/passwd", "@list", ""}) {
    char why[256] = {};
    EXPECT_EQ(package_download(url, out.c_str(), 1 << 20, why, sizeof why), -1);
    EXPECT_STREQ(why, "zipPath does not begin with http:// or https://");
  }
  // The wrapper creates this file as soon as curl is started by name, so its absence shows that
  // the URL was refused before a process was begun.
  EXPECT_FALSE(file_exists(dir_.file("curl.args")));
  EXPECT_FALSE(file_exists(out));
}

// A loopback server whose answer never ends and announces no size (curl's
// --max-filesize cannot act then): the file-size limit on curl stops the
// archive at exactly the limit, and the result says so. Before, curl ran on
// until its time limit or a full disk.
TEST_F(PackageDownload, EndlessAnswerStopsAtTheArchiveLimit) {
  const std::string script = dir_.file("endless.py");
  ASSERT_TRUE(write_file(script, kEndlessServer));
  int port = ts_test::free_port();
  ts_test::Child endless;
  ASSERT_TRUE(endless.start({"/usr/bin/python3", script, std::to_string(port)}, {},
                            dir_.file("endless.log")));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // -I asks with HEAD, for which the server has no handler, so it answers with an error at once. A
  // GET here would receive the endless answer and not return. Without -f curl still ends with 0,
  // which is enough to show that the server listens.
  ASSERT_TRUE(
      ts_test::wait_until([&] { return sh("/usr/bin/curl -s -I -o /dev/null " + base + "/") == 0; },
                          std::chrono::seconds(10)));
  // "/sized" announces 300 << 20 = 314 572 800 bytes, "/unsized" nothing. Both must end in the
  // same way, with or without a size to judge by in advance.
  for (const char *path : {"/unsized", "/sized"}) {
    SCOPED_TRACE(path);
    std::string out = dir_.file("qm_ota.zip");
    char why[256] = {};
    // -3 stands for an archive over the limit, apart from the -1 of a refused URL and the positive
    // result of a failing curl.
    EXPECT_EQ(package_download((base + path).c_str(), out.c_str(), 300000, why, sizeof why), -3);
    EXPECT_STREQ(why, "archive larger than the limit of 300000 bytes");
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300000);
    // Removed so that the size measured in the next round belongs to that round's download.
    ASSERT_EQ(unlink(out.c_str()), 0);
  }
  // An archive of exactly the limit is whole.
  std::string out = dir_.file("exact.zip");
  char why[256] = {};
  ASSERT_TRUE(write_file(dir_.file("www/exact.zip"), std::string(4096, 'e')));
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/exact.zip";
  // The limit is inclusive: 4096 bytes with a limit of 4096 are accepted. A test for "file has
  // reached the limit" alone would confuse this whole archive with one cut off at the same size.
  EXPECT_EQ(package_download(url.c_str(), out.c_str(), 4096, why, sizeof why), 0) << why;
  EXPECT_EQ(read_file(out), std::string(4096, 'e'));
}

TEST_F(PackageDownload, UnreachableServerIsACurlFailure) {
  std::string out = dir_.file("qm_ota.zip");
  // The port was free a moment ago and nothing is started on it, so the connection is refused at
  // once and no time limit has to run out.
  std::string url = "http://127.0.0.1:" + std::to_string(ts_test::free_port()) + "/qm_ota.zip";
  char why[256] = {};
  EXPECT_GT(package_download(url.c_str(), out.c_str(), 1 << 20, why, sizeof why), 0);
}

}  // namespace
