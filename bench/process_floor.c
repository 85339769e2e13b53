/* The floor of a whole trovik-call process: load the same libraries, GET the WSDL document over a
   connection of its own, then POST a prebuilt request once, as one call of the client does.
   usage: trovik-process-floor WSDL-URL ENDPOINT-URL ACTION BODY AGENT */
#include <curl/curl.h>
#include <libxml/xmlversion.h>
#include <stdio.h>
#include <string.h>

static size_t Discard(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

static int Perform(CURL* handle, const char* what) {
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) fprintf(stderr, "%s: %s\n", what, curl_easy_strerror(code));
  return code == CURLE_OK;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fputs("usage: trovik-process-floor WSDL-URL ENDPOINT-URL ACTION BODY AGENT\n", stderr);
    return 2;
  }
  LIBXML_TEST_VERSION
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int ok = 1;

  CURL* get = curl_easy_init();
  struct curl_slist* accept = curl_slist_append(NULL, "Accept: */*");
  curl_easy_setopt(get, CURLOPT_URL, argv[1]);
  curl_easy_setopt(get, CURLOPT_USERAGENT, argv[5]);
  curl_easy_setopt(get, CURLOPT_HTTPHEADER, accept);
  curl_easy_setopt(get, CURLOPT_WRITEFUNCTION, Discard);
  ok = ok && Perform(get, "GET");
  curl_easy_cleanup(get);
  curl_slist_free_all(accept);

  char action[4096];
  snprintf(action, sizeof action, "SOAPAction: \"%s\"", argv[3]);
  struct curl_slist* headers = curl_slist_append(NULL, action);
  headers = curl_slist_append(headers, "Content-Type: text/xml");
  headers = curl_slist_append(headers, "Connection: Keep-Alive");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  CURL* post = curl_easy_init();
  curl_easy_setopt(post, CURLOPT_URL, argv[2]);
  curl_easy_setopt(post, CURLOPT_USERAGENT, argv[5]);
  curl_easy_setopt(post, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(post, CURLOPT_POSTFIELDS, argv[4]);
  curl_easy_setopt(post, CURLOPT_POSTFIELDSIZE, (long)strlen(argv[4]));
  curl_easy_setopt(post, CURLOPT_WRITEFUNCTION, Discard);
  ok = ok && Perform(post, "POST");
  curl_easy_cleanup(post);
  curl_slist_free_all(headers);

  curl_global_cleanup();
  return ok ? 0 : 1;
}
