// Scope guards for everything the station opens or allocates: one
// std::unique_ptr with a deleter that calls the matching release function.
//
//   file_guard f(fopen(path, "r"));   if (f == nullptr) return -1;
//   fd_guard fd(open(path, O_RDONLY)); read(fd.get(), ...);
//
// A guard releases what it holds when it goes out of scope, on every early
// return; release() hands ownership back to the caller. Any thread; nothing
// is shared.
#pragma once

#include <dirent.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

// Deleter calling `Release` on the held pointer; its result is ignored.
template <auto Release>
struct release_with {
  template <typename P>
  void operator()(P p) const {
    (void)Release(p);
  }
};

template <typename T, auto Release>
using raii_guard = std::unique_ptr<T, release_with<Release>>;

// A file descriptor held as the guard's "pointer": -1 is the empty value.
// Converts to int, so fd.get() goes straight into read(), write() and the like.
struct fd_handle {
  int fd = -1;
  fd_handle() = default;
  fd_handle(std::nullptr_t) {}
  fd_handle(int f) : fd(f) {}
  operator int() const {
    return fd;
  }
  friend bool operator==(fd_handle a, fd_handle b) {
    return a.fd == b.fd;
  }
  friend bool operator==(fd_handle a, std::nullptr_t) {
    return a.fd < 0;
  }
};

struct fd_closer {
  using pointer = fd_handle;
  void operator()(fd_handle h) const {
    if (h.fd >= 0)
      (void)close(h.fd);
  }
};

// raii_guard of a file descriptor (open, socket, pipe ends); closes it.
using fd_guard = std::unique_ptr<int, fd_closer>;
// raii_guard of a stream opened with fopen or fdopen; fclose.
using file_guard = raii_guard<FILE, fclose>;
// raii_guard of a json-c tree; json_object_put.
using json_guard = raii_guard<json_object, json_object_put>;
// raii_guard of a json-c tokener; json_tokener_free.
using tokener_guard = raii_guard<json_tokener, json_tokener_free>;
// raii_guard of a folder listing opened with opendir; closedir.
using dir_guard = raii_guard<DIR, closedir>;
// raii_guard of a libcrypto key; EVP_PKEY_free.
using pkey_guard = raii_guard<EVP_PKEY, EVP_PKEY_free>;
// raii_guard of a libcrypto certificate; X509_free.
using x509_guard = raii_guard<X509, X509_free>;
// raii_guard of a libcrypto digest context; EVP_MD_CTX_free.
using md_ctx_guard = raii_guard<EVP_MD_CTX, EVP_MD_CTX_free>;
// raii_guard of a buffer from malloc (file_to_buffer); free.
using malloc_guard = raii_guard<char, free>;
