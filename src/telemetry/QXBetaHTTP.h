// SPDX-License-Identifier: Apache-2.0
// HTTPS requests to the release server over libcurl's easy interface.
//
// Only https; no cookies, no cache, no proxy taken from the environment. Redirects
// are followed by hand and each target must pass QXBetaAllowedURL (with the request's
// updates flag); a refused redirect ends the request with the redirect response
// itself. Bodies are capped as they arrive. Time-outs: `idleTimeout` seconds
// without data, `totalTimeout` seconds for the whole request, redirects included.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace qx::beta {

// Where requests go. Production leaves both empty; tests keep the production URLs
// and send the connection to a loopback server that a throw-away CA vouches for.
struct UploadRoute {
    std::string connectTo;  // "host:port:127.0.0.1:port" (CURLOPT_CONNECT_TO), or empty
    std::string caFile;     // PEM bundle to trust instead of the system's, or empty
};

struct HTTPRequest {
    std::string url;
    std::string method = "GET";  // "GET" or "POST"
    std::string contentType;
    std::string body;
    bool updates = false;  // the allow-list prefix redirects must keep
    double idleTimeout = 8;
    double totalTimeout = 12;
    std::size_t maximumBodyBytes = 64 * 1024;
    int maximumRedirects = 16;
    UploadRoute route;
    // When set, the body of a 200 answer goes here as it arrives instead of into the
    // response (still capped at maximumBodyBytes); returning false ends the request.
    // Bodies of other answers are kept in the response as usual.
    std::function<bool(const char* data, std::size_t length)> sink;
};

struct HTTPResponse {
    bool completed = false;  // a response arrived whole (any status)
    long status = 0;
    std::string body;
    std::string error;  // why it did not complete
};

// Blocks until the request ends; `cancel` (optional) ends it early.
HTTPResponse performHTTPRequest(const HTTPRequest& request, const std::atomic<bool>* cancel = nullptr);

}  // namespace qx::beta
