#pragma once
// libcurl, loaded the first time a request needs it. Loaded with the program, it and its TLS,
// Kerberos and directory stacks would take about 6 MiB of every run, also of the runs that
// never talk to the server (an update from a file, discovery, recovery).
#include <curl/curl.h>

#include <string>

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*easy_cleanup)(CURL*);
};

// The library, loaded and set up once for the whole process (safe from any thread); null when
// it cannot be loaded, and then `why` says why.
const CurlLibrary* Curl(std::string* why);
