// SPDX-License-Identifier: Apache-2.0
// libcurl requests for telemetry uploads and update checks (see QXBetaHTTP.h).
#include "telemetry/QXBetaHTTP.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "telemetry/QXBetaFields.h"

namespace qx::beta {

namespace {

// State one request hop shares with its curl callbacks, which receive it as their context pointer.
// The loop in performHTTPRequest makes a new one for each hop, so the byte count and the kept body
// start again after a redirect.
struct Transfer {
    std::string body;
    std::size_t received = 0;
    std::size_t limit = 0;
    bool overflow = false;
    const std::atomic<bool>* cancel = nullptr;
    const std::function<bool(const char*, std::size_t)>* sink = nullptr;
    CURL* handle = nullptr;
};

// Returning fewer bytes than were offered makes curl fail the transfer. The cap is tested before
// anything is stored or passed on, and reaching it exactly is allowed: with a limit of 65536 and
// 60000 received, 5536 more bytes pass and 5537 do not.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (transfer->received + length > transfer->limit) {
        transfer->overflow = true;
        return 0;  // curl ends the transfer with a write error
    }
    transfer->received += length;
    long status = 0;
    // The status line precedes the body, so the code is already known here. Testing for 200 keeps
    // the body of a redirect or an error page out of the sink.
    if (transfer->sink && *transfer->sink &&
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200) {
        // A sink that refuses leaves overflow false, so the caller gets curl's own write error
        // text instead of "response too large".
        return (*transfer->sink)(data, length) ? length : 0;
    }
    transfer->body.append(data, length);
    return length;
}

// A nonzero result makes curl abort the transfer, which then ends as an error without a completed
// response.
int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(context);
    return transfer->cancel && transfer->cancel->load() ? 1 : 0;
}

// Owns the handle and both lists. curl does not copy the lists, so they must live until the
// transfer is over; the destructor frees them on every return and before each further hop.
struct Easy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_slist* connectTo = nullptr;
    ~Easy() {
        curl_slist_free_all(headers);
        curl_slist_free_all(connectTo);
        curl_easy_cleanup(handle);
    }
};

}  // namespace

HTTPResponse performHTTPRequest(const HTTPRequest& request, const std::atomic<bool>* cancel) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HTTPResponse response;
    // Fixed once, before the loop, so that redirects share one budget: with 12 seconds, a first
    // hop that takes 5 leaves 7 for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(request.totalTimeout);
    std::string url = request.url;
    std::string method = request.method;
    bool withBody = method == "POST";
    for (int redirects = 0;; ++redirects) {
        const double remaining =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (remaining <= 0) {
            response.error = "timed out";
            return response;
        }
        Easy easy;
        if (!easy.handle) {
            response.error = "no curl handle";
            return response;
        }
        Transfer transfer;
        transfer.limit = request.maximumBodyBytes;
        transfer.cancel = cancel;
        transfer.sink = &request.sink;
        transfer.handle = easy.handle;
        CURL* h = easy.handle;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Sends the path as written, the same form QXBetaAllowedURL examines when it checks a
        // redirect target.
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // curl must hand redirects back, or it would follow them without the check below.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // The cast drops fractions and curl reads 0 as no time-out, so 0.4 ms left must become 1,
        // not 0.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining * 1000) + 1);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.idleTimeout * 1000));
        // Idle time-out: less than one byte a second for that long ends the request.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idleTimeout));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        if (!request.route.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.route.caFile.c_str());
        if (!request.route.connectTo.empty()) {
            easy.connectTo = curl_slist_append(nullptr, request.route.connectTo.c_str());
            curl_easy_setopt(h, CURLOPT_CONNECT_TO, easy.connectTo);
        }
        if (withBody) {
            if (!request.contentType.empty()) {
                easy.headers = curl_slist_append(easy.headers, ("Content-Type: " + request.contentType).c_str());
            }
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // curl keeps only this pointer, so the request's body must stay unchanged until the
            // transfer ends. The explicit size lets it contain zero bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        // An empty value removes the header, so curl does not wait for a "100 Continue" before
        // sending a larger body.
        easy.headers = curl_slist_append(easy.headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

        const CURLcode result = curl_easy_perform(h);
        // HTTP error statuses such as 404 or 500 are not failures here; they go on and come back
        // as completed responses.
        if (result != CURLE_OK) {
            response.error = transfer.overflow ? "response too large" : curl_easy_strerror(result);
            return response;
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && location && redirects < request.maximumRedirects &&
            QXBetaAllowedURL(location, request.updates)) {
            // The location text belongs to the handle, which is destroyed at the end of this pass,
            // so it is copied first.
            url = location;
            // As browsers do: 307 and 308 repeat the request, the others turn it into GET.
            if (status != 307 && status != 308) {
                method = "GET";
                withBody = false;
            }
            continue;
        }
        // Also reached by a redirect that was refused or exceeded the limit. After a 200 answer
        // with a sink, the body is empty here.
        response.completed = true;
        response.status = status;
        response.body = std::move(transfer.body);
        return response;
    }
}

}  // namespace qx::beta
