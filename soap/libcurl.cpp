/*
 * Binds libcurl at run time: it opens the shared library, looks up the functions by name, and
 * keeps the outcome for the life of the process. Load does this work through Open on its first
 * call and afterwards either returns the same table or throws. On success it also publishes the
 * table's address in an atomic, which Loaded reads without opening anything.
 */
#include "libcurl.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "errors.h"

namespace trovik::soap::libcurl {
namespace {

constexpr char kLibraryName[] = "libcurl.so.4";

struct Library {
  Functions functions{};
  // Empty once every function is found; otherwise why the library cannot be used.
  std::string failure;
};

// dlsym hands out an object pointer; POSIX guarantees that a function's converts back.
template <typename Function>
bool Find(void* library, const char* name, Function& function, std::string& failure) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) {
    // dlerror may give null, as for a symbol whose address really is null; a text naming the
    // function then stands in, because Load takes an empty failure for success.
    const char* reason = ::dlerror();
    failure = reason != nullptr ? reason : std::string(name) + " fehlt";
    return false;
  }
  function = reinterpret_cast<Function>(address);
  return true;
}

Library Open() {
  Library library;
  // RTLD_LAZY binds the library's function references only when they are called; RTLD_LOCAL keeps
  // its symbols from resolving references in objects loaded later.
  void* handle = ::dlopen(kLibraryName, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    library.failure = reason != nullptr ? reason : "unbekannter Fehler";
    return library;
  }
  Functions& f = library.functions;
  std::string& failure = library.failure;
  // The chain stops at the first name not found, so failure tells of that one: without
  // curl_share_init, curl_share_cleanup and those after it are not looked up.
  const bool found = Find(handle, "curl_global_init", f.curl_global_init, failure) &&
                     Find(handle, "curl_global_cleanup", f.curl_global_cleanup, failure) &&
                     Find(handle, "curl_easy_init", f.curl_easy_init, failure) &&
                     Find(handle, "curl_easy_cleanup", f.curl_easy_cleanup, failure) &&
                     Find(handle, "curl_easy_perform", f.curl_easy_perform, failure) &&
                     Find(handle, "curl_easy_setopt", f.curl_easy_setopt, failure) &&
                     Find(handle, "curl_easy_getinfo", f.curl_easy_getinfo, failure) &&
                     Find(handle, "curl_easy_strerror", f.curl_easy_strerror, failure) &&
                     Find(handle, "curl_free", f.curl_free, failure) &&
                     Find(handle, "curl_multi_init", f.curl_multi_init, failure) &&
                     Find(handle, "curl_multi_cleanup", f.curl_multi_cleanup, failure) &&
                     Find(handle, "curl_multi_add_handle", f.curl_multi_add_handle, failure) &&
                     Find(handle, "curl_multi_remove_handle", f.curl_multi_remove_handle, failure) &&
                     Find(handle, "curl_multi_perform", f.curl_multi_perform, failure) &&
                     Find(handle, "curl_multi_poll", f.curl_multi_poll, failure) &&
                     Find(handle, "curl_multi_info_read", f.curl_multi_info_read, failure) &&
                     Find(handle, "curl_share_init", f.curl_share_init, failure) &&
                     Find(handle, "curl_share_cleanup", f.curl_share_cleanup, failure) &&
                     Find(handle, "curl_share_setopt", f.curl_share_setopt, failure) &&
                     Find(handle, "curl_slist_append", f.curl_slist_append, failure) &&
                     Find(handle, "curl_slist_free_all", f.curl_slist_free_all, failure) &&
                     Find(handle, "curl_url", f.curl_url, failure) &&
                     Find(handle, "curl_url_cleanup", f.curl_url_cleanup, failure) &&
                     Find(handle, "curl_url_set", f.curl_url_set, failure) &&
                     Find(handle, "curl_url_get", f.curl_url_get, failure) &&
                     Find(handle, "curl_url_strerror", f.curl_url_strerror, failure);
  // A library without one of them is not used at all; it stays mapped, as a loaded one does.
  if (!found) library.functions = Functions{};
  return library;
}

// Set once a Load has found every function.
std::atomic<const Functions*> loaded{nullptr};

}  // namespace

const Functions& Load() {
  // Opened once per process, by the first thread that needs it; the others wait for that.
  static const Library library = Open();
  // The outcome is kept: after a failed attempt each later call throws the same text, and the
  // library is not tried again.
  if (!library.failure.empty()) {
    throw ESOAPHTTPException(
        std::string("Die HTTP-Bibliothek ") + kLibraryName + " kann nicht geladen werden: " + library.failure,
        0);
  }
  // Release pairs with the acquire in Loaded, so a thread that sees the pointer also sees the
  // filled table.
  loaded.store(&library.functions, std::memory_order_release);
  return library.functions;
}

// Neither throws nor starts a load, so the noexcept releasing wrappers can call it.
const Functions* Loaded() noexcept { return loaded.load(std::memory_order_acquire); }

}  // namespace trovik::soap::libcurl
