// The Prometheus text exposition format (version 0.0.4) of a registry and of further
// collectables, served as an HTTP handler: a scraper's GET gets every metric family as it is
// at that moment.
#pragma once

#include <memory>
#include <vector>

#include "lib/http/http.h"

namespace prometheus {
class Collectable;
}

namespace metrics {

// A handler answering GET and HEAD with the text exposition of everything `sources` collect
// (in that order), and 405 to every other method. The sources must live as long as the
// handler; each scrape collects afresh.
http::Handler ExpositionHandler(std::vector<std::shared_ptr<prometheus::Collectable>> sources);

}  // namespace metrics
