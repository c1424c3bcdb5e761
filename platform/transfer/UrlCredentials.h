// The credentials a URL may carry in its authority ("ftp://user:password@host:port/path"): split
// off the URL, as a transfer takes them, and the URL as a log line or a message may show it, with
// its password written as "***". A URL without them is left as it is.
#pragma once

#include <string>

struct UrlCredentials {
    std::string url;  // the URL without its user and password
    std::string user;  // %XX escapes decoded; empty when the URL names none
    std::string password;
    bool hasUser = false;
    bool hasPassword = false;
};

UrlCredentials SplitUrlCredentials(const std::string& url);

// The URL with its password, if it carries one, written as "***".
std::string UrlWithoutPassword(const std::string& url);
