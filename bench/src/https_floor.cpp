// The floor under the agent's start-up: a program that does nothing but start, load libcurl
// and OpenSSL as the agent does, and make one HTTPS POST to the Gateway through the system
// trust store. It prints "ANSWERED {status}" when the answer has come.
//
//   quarvel-bench-https-floor URL
#include <cstdio>
#include <string>

#include <curl/curl.h>

#include "bench_support.hpp"

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) quarvel::bench::die("usage: quarvel-bench-https-floor URL");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    if (easy == nullptr) quarvel::bench::die("libcurl easy handle unavailable");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) quarvel::bench::die(std::string("request failed: ") + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::printf("ANSWERED %ld\n", status);
    std::fflush(stdout);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return 0;
}
