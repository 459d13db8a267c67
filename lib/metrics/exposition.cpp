/*
 * Each scrape gathers the families of all sources into one list, turns it into text in memory, and
 * only then touches the reply.
 */
#include "lib/metrics/exposition.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <string>
#include <utility>

namespace metrics {

http::Handler ExpositionHandler(std::vector<std::shared_ptr<prometheus::Collectable>> sources) {
  return [sources = std::move(sources)](http::ResponseWriter& w, http::Request& req) {
    // Refused before any source is asked, so a wrong method costs no collecting.
    if (req.method != "GET" && req.method != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      http::ErrorReply(w, "405 method not allowed", 405);
      return;
    }
    std::string text;
    // prometheus-cpp reports failures (allocation, its stream) by exceptions: they end here.
    try {
      std::vector<prometheus::MetricFamily> families;
      for (const auto& source : sources) {
        std::vector<prometheus::MetricFamily> more = source->Collect();
        for (auto& f : more) families.push_back(std::move(f));
      }
      // The whole text exists before the first header is set, so a failure up to here can still be
      // answered with a clean 500.
      text = prometheus::TextSerializer().Serialize(families);
    } catch (const std::exception&) {
      http::ErrorReply(w, "metrics: collecting failed", 500);
      return;
    }
    w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    // HEAD has collected as well, so it reports a failed collection just as GET does.
    if (req.method == "HEAD") return;
    // A scraper that went away leaves nobody to tell.
    (void)w.Write(text);
  };
}

}  // namespace metrics
