// Reading a local API's metrics as Prometheus does: GET /metrics over HTTP
// and the samples of its text format.
#ifndef TESSARO_TESTS_LOCAL_API_METRICS_SCRAPE_H_
#define TESSARO_TESTS_LOCAL_API_METRICS_SCRAPE_H_

#include <map>
#include <optional>
#include <string>

namespace tessaro_local::testing {

// The response (status line, headers and body) to an HTTP/1.0 GET of
// `path` at 127.0.0.1:`port`; nullopt when nothing answers.
std::optional<std::string> HttpGet(int port, const std::string& path);

// The samples of a text exposition, keyed as written: `name` or
// `name{label="value",...}`. Comments and blank lines are skipped.
using Samples = std::map<std::string, double>;
Samples ParseSamples(const std::string& text);

// The samples GET /metrics at `port` returns; fails the test (and returns
// none) unless it answers 200.
Samples Scrape(int port);

// `sample` in `after` less `sample` in `before`; a missing sample fails the
// test.
double Delta(const Samples& before, const Samples& after, const std::string& sample);

}  // namespace tessaro_local::testing

#endif  // TESSARO_TESTS_LOCAL_API_METRICS_SCRAPE_H_
