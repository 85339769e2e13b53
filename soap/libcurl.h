#pragma once

// libcurl, loaded when the first call needs it rather than by the program loader at start: a window
// that has made no call yet does not wait for libcurl and the TLS, Kerberos, LDAP and SSH libraries
// it pulls in. The functions below take the names and arguments of libcurl's own; the first one used loads
// the library (libcurl.so.4) and throws ESOAPHTTPException, naming it and the loader's reason, when it
// cannot be loaded or lacks a function this code uses. The library stays loaded until the process ends.
#include <curl/curl.h>

namespace trovik::soap::libcurl {

// The functions of the loaded library.
struct Functions {
  decltype(&::curl_global_init) curl_global_init;
  decltype(&::curl_global_cleanup) curl_global_cleanup;
  decltype(&::curl_easy_init) curl_easy_init;
  decltype(&::curl_easy_cleanup) curl_easy_cleanup;
  decltype(&::curl_easy_perform) curl_easy_perform;
  decltype(&::curl_easy_setopt) curl_easy_setopt;
  decltype(&::curl_easy_getinfo) curl_easy_getinfo;
  decltype(&::curl_easy_strerror) curl_easy_strerror;
  decltype(&::curl_free) curl_free;
  decltype(&::curl_multi_init) curl_multi_init;
  decltype(&::curl_multi_cleanup) curl_multi_cleanup;
  decltype(&::curl_multi_add_handle) curl_multi_add_handle;
  decltype(&::curl_multi_remove_handle) curl_multi_remove_handle;
  decltype(&::curl_multi_perform) curl_multi_perform;
  decltype(&::curl_multi_poll) curl_multi_poll;
  decltype(&::curl_multi_info_read) curl_multi_info_read;
  decltype(&::curl_share_init) curl_share_init;
  decltype(&::curl_share_cleanup) curl_share_cleanup;
  decltype(&::curl_share_setopt) curl_share_setopt;
  decltype(&::curl_slist_append) curl_slist_append;
  decltype(&::curl_slist_free_all) curl_slist_free_all;
  decltype(&::curl_url) curl_url;
  decltype(&::curl_url_cleanup) curl_url_cleanup;
  decltype(&::curl_url_set) curl_url_set;
  decltype(&::curl_url_get) curl_url_get;
  decltype(&::curl_url_strerror) curl_url_strerror;
};

// Loads the library at the first use; throws ESOAPHTTPException when it cannot.
const Functions& Load();
// The functions once Load has succeeded, otherwise null; for the releasing functions, which only ever
// see what a loaded library handed out.
const Functions* Loaded() noexcept;

inline CURLcode curl_global_init(long flags) { return Load().curl_global_init(flags); }
inline void curl_global_cleanup() noexcept {
  if (const Functions* f = Loaded()) f->curl_global_cleanup();
}
inline CURL* curl_easy_init() { return Load().curl_easy_init(); }
inline void curl_easy_cleanup(CURL* handle) noexcept {
  if (const Functions* f = Loaded()) f->curl_easy_cleanup(handle);
}
inline CURLcode curl_easy_perform(CURL* handle) { return Load().curl_easy_perform(handle); }
// Each value goes on as the variadic argument it is, as with a direct call.
template <typename T>
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, T value) {
  return Load().curl_easy_setopt(handle, option, value);
}
template <typename T>
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, T* value) {
  return Load().curl_easy_getinfo(handle, info, value);
}
inline const char* curl_easy_strerror(CURLcode code) { return Load().curl_easy_strerror(code); }
inline void curl_free(void* memory) noexcept {
  if (const Functions* f = Loaded()) f->curl_free(memory);
}
inline CURLM* curl_multi_init() { return Load().curl_multi_init(); }
inline void curl_multi_cleanup(CURLM* multi) noexcept {
  if (const Functions* f = Loaded()) f->curl_multi_cleanup(multi);
}
inline CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return Load().curl_multi_add_handle(multi, easy);
}
inline void curl_multi_remove_handle(CURLM* multi, CURL* easy) noexcept {
  if (const Functions* f = Loaded()) f->curl_multi_remove_handle(multi, easy);
}
inline CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Load().curl_multi_perform(multi, running);
}
inline CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int extra_count, int timeout_ms,
                                 int* ready) {
  return Load().curl_multi_poll(multi, extra, extra_count, timeout_ms, ready);
}
inline CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return Load().curl_multi_info_read(multi, queued);
}
inline CURLSH* curl_share_init() { return Load().curl_share_init(); }
inline void curl_share_cleanup(CURLSH* share) noexcept {
  if (const Functions* f = Loaded()) f->curl_share_cleanup(share);
}
template <typename T>
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, T value) {
  return Load().curl_share_setopt(share, option, value);
}
inline curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  return Load().curl_slist_append(list, line);
}
inline void curl_slist_free_all(curl_slist* list) noexcept {
  if (const Functions* f = Loaded()) f->curl_slist_free_all(list);
}
inline CURLU* curl_url() { return Load().curl_url(); }
inline void curl_url_cleanup(CURLU* url) noexcept {
  if (const Functions* f = Loaded()) f->curl_url_cleanup(url);
}
inline CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return Load().curl_url_set(url, part, text, flags);
}
inline CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  return Load().curl_url_get(url, part, text, flags);
}
inline const char* curl_url_strerror(CURLUcode code) { return Load().curl_url_strerror(code); }

}  // namespace trovik::soap::libcurl
