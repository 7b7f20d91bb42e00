// Firmware packages: download, signature, unpack and install.
//
// A firmware package is a zip archive holding one top folder "qm_ota". It
// carries its own Ed25519 signature in the zip comment: the comment is the
// text kPackageSignatureTag followed by the 64-byte signature as 128 lower
// case hexadecimal digits, and the signature covers every byte of the file
// before those digits (the archive, its end-of-central-directory record with
// the comment length, and the tag). The station checks it against the
// public key named by the package_public_key setting before unzip reads a
// byte, then unpacks into a fresh empty staging folder and checks what came
// out before anything is moved into place.
//
// Caller: the dispatcher thread ("mqtt_recv") while it runs a "1014"; the
// signing functions are for the release tool (tools/pkgsign) and tests.
// Nothing here keeps state between calls; every function may run on any
// thread. Refusals are reported as one line of text in `why`, never logged
// here; the caller logs it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char kPackageSignatureTag[] = "tagstation-package-ed25519:";
constexpr size_t kPackageSignatureHexLen = 128;
// Longest download before curl gives up, seconds.
constexpr int kPackageDownloadMaxSeconds = 600;
// What an archive may hold beyond its unpacked limit: zip headers, the
// central directory and the signature.
constexpr int64_t kPackageArchiveHeadroom = 1 << 20;

// The largest archive the station downloads for an unpacked limit of
// max_bytes: max_bytes + kPackageArchiveHeadroom, saturating.
constexpr int64_t package_archive_limit(int64_t max_bytes) {
  return max_bytes > INT64_MAX - kPackageArchiveHeadroom ? INT64_MAX
                                                         : max_bytes + kPackageArchiveHeadroom;
}

// Fills argv (room for `max` pointers, terminated by a null pointer) with
// the curl command line that fetches `url` into `out_path`:
//   curl -q --proto =http,https --proto-redir =http,https --max-time 600
//        -o <out_path> --url <url>
// The pointers refer to `url`, `out_path` and static texts. Returns the
// number of arguments (without the terminator), or -1 when `url` does not
// begin with "http://" or "https://" (nothing is filled then) or max is too
// small.
int package_download_argv(const char *url, const char *out_path, const char **argv, int max);

// Runs curl as built by package_download_argv, without a shell, with
// standard input from /dev/null, no controlling terminal and a file-size
// limit of max_archive_bytes (when positive) on the child (so the archive stops there
// whether or not the server announces its size), and waits until it ends.
// Returns curl's exit status, -1 when the URL is refused (why says so; curl
// does not run), -2 when curl could not be started or was killed, -3 when
// the archive reached max_archive_bytes and curl failed on it (why says
// so). The archive is left as curl left it; the caller removes it.
int package_download(const char *url, const char *out_path, int64_t max_archive_bytes, char *why,
                     size_t why_len);

// Checks the signature of the archive at zip_path with the Ed25519 public
// key in PEM file key_path (read on every call). Refuses when the key file
// is missing, unreadable or not an Ed25519 key, when the end-of-central-
// directory record is not exactly where the comment length puts it or is
// not the only one a zip reader could find, when the comment is not a
// signature, and when the signature does not verify. Returns 0 when the
// package verifies, -1 otherwise (why filled).
int package_verify_signature(const char *zip_path, const char *key_path, char *why, size_t why_len);

// Walks the central directory of a signed archive and the local header of
// every entry. Refuses entries whose name is empty, absolute, holds a ".."
// or "." component, an empty component ("a//b"), a backslash or a NUL
// byte; a name given twice (a file and a folder of the same name count as
// twice) or a file that another entry uses as a folder; a local header
// whose name differs from the central one; a Unicode path extra field
// (0x7075), central or local, whose name differs from the entry's name;
// encrypted entries; entries marked as symbolic links or devices, FIFOs or
// sockets (Unix type bits 0, as Python's zipfile writes them, mean a
// regular file, as unzip takes them); Zip64 archives; and a declared
// unpacked total over max_bytes. Returns 0 when every entry is
// acceptable, -1 otherwise.
int package_check_entries(const char *zip_path, int64_t max_bytes, char *why, size_t why_len);

// Unpacks the signed archive zip_path into staging_dir, which must exist
// and be empty, with "unzip -qq -n -d <staging_dir> <zip_path>" run
// without a shell, standard input from /dev/null, in a session of its own
// (no controlling terminal, so it can never wait on a console) and with a
// file-size limit of the largest declared entry size (at most max_bytes).
// Refuses an archive package_check_entries refuses, a non-zero exit of
// unzip, anything in the staging folder but regular files and folders, a
// staging folder that is not exactly what the central directory lists
// (every entry at its name with its declared size, nothing else), a total
// unpacked size over max_bytes, and the lack of a folder "qm_ota" at the
// top. Returns 0 when the unpacked package is acceptable, -1 otherwise.
int package_unpack(const char *zip_path, const char *staging_dir, int64_t max_bytes, char *why,
                   size_t why_len);

// Moves every entry of <staging_dir>/qm_ota into ota_dir (replacing entries
// of the same name) and then <ota_dir>/start.sh to <workdir>/start.sh.
// Returns 0 when every move succeeded, -1 when one failed (the others are
// still made).
int package_install(const char *staging_dir, const char *ota_dir, const char *workdir);

// Removes path and everything below it without following symbolic links.
// Returns 0, or -1 when something could not be removed.
int package_remove_tree(const char *path);

// Release side. Writes a new Ed25519 key pair as PEM files (the private key
// readable by its owner only). Returns 0 or -1 (why filled).
int package_generate_keys(const char *private_pem, const char *public_pem, char *why,
                          size_t why_len);

// Signs the unsigned zip archive in_zip (no archive comment; an earlier
// signature of this format is replaced) with the private key in
// private_pem and writes the signed archive to out_zip (may equal in_zip).
// Returns 0 or -1 (why filled).
int package_sign(const char *private_pem, const char *in_zip, const char *out_zip, char *why,
                 size_t why_len);
