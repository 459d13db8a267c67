#include "internal/server/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "internal/database/database.h"
#include "lib/metrics/exposition.h"
#include "lib/metrics/process.h"
#include "lib/sql/sql.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never goes back, so a change of the system time cannot distort a duration.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A login through PgBouncer takes a millisecond or two; a cold one to PostgreSQL about ten.
const prometheus::Histogram::BucketBoundaries& DatabaseBuckets() {
  // Upper bounds in seconds, which must ascend: a login of 1.5 ms is first counted under 0.002.
  // All histograms here share them, so their series can be compared.
  static const prometheus::Histogram::BucketBoundaries b = {
      0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

// One slot per kind, indexed by the kind's own value. kInternal has to stay the highest kind,
// since CountError drops anything above it.
constexpr std::size_t kKinds = static_cast<std::size_t>(base::ErrorKind::kInternal) + 1;
constexpr std::array<std::string_view, 3> kSources = {"database", "render", "health"};

}  // namespace

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Result<ListenAddress>{
        ListenAddress{}, base::InvalidArgumentError("METRICS_ADDR \"" + std::string(text) +
                                                    "\": " + std::string(why))};
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("must be host:port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address goes in brackets");
  }
  if (host.empty()) return bad("names no host");
  if (port.empty() || port.size() > 5) return bad("the port must be 1-65535");
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return bad("the port must be 1-65535");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return bad("the port must be 1-65535");
  return {ListenAddress{std::string(host), static_cast<std::uint16_t>(value)}, base::Error()};
}

base::Result<ListenAddress> MetricsAddressSetting() {
  const char* env = std::getenv("METRICS_ADDR");
  if (env == nullptr || *env == '\0') return {ListenAddress{}, base::Error()};
  return ParseListenAddress(env);
}

// The database's families: query durations by query, health logins, errors by source and
// kind (every counter made up front, so a scrape shows the zeros too).
struct SiteMetrics::Queries {
  explicit Queries(prometheus::Registry& reg)
      : query(prometheus::BuildHistogram()
                  .Name("trelovanik_db_query_duration_seconds")
                  .Help("A page's database work by query: its login (through the pooler) and "
                        "its one statement, which go out together.")
                  .Register(reg)),
        login(prometheus::BuildHistogram()
                  .Name("trelovanik_db_login_duration_seconds")
                  .Help("Health checks' database logins (with a trivial statement).")
                  .Register(reg)
                  .Add({}, DatabaseBuckets())),
        errors(prometheus::BuildCounter()
                   .Name("trelovanik_errors_total")
                   .Help("Failures by where they arose and by kind.")
                   .Register(reg)) {
    for (std::size_t s = 0; s < kSources.size(); ++s) {
      for (std::size_t k = 1; k < kKinds; ++k) {
        by_kind[s][k] =
            &errors.Add({{"source", std::string(kSources[s])},
                         {"kind", std::string(base::KindName(static_cast<base::ErrorKind>(k)))}});
      }
    }
    day = &query.Add({{"query", "articles_for_day"}}, DatabaseBuckets());
    article = &query.Add({{"query", "article_by_id"}}, DatabaseBuckets());
    latest = &query.Add({{"query", "latest_articles"}}, DatabaseBuckets());
    links = &query.Add({{"query", "article_links_since"}}, DatabaseBuckets());
    neighbours = &query.Add({{"query", "day_neighbours"}}, DatabaseBuckets());
    news = &query.Add({{"query", "news_since"}}, DatabaseBuckets());
  }

  prometheus::Family<prometheus::Histogram>& query;
  prometheus::Histogram& login;
  prometheus::Family<prometheus::Counter>& errors;
  std::array<std::array<prometheus::Counter*, kKinds>, kSources.size()> by_kind{};
  prometheus::Histogram* day = nullptr;
  prometheus::Histogram* article = nullptr;
  prometheus::Histogram* latest = nullptr;
  prometheus::Histogram* links = nullptr;
  prometheus::Histogram* neighbours = nullptr;
  prometheus::Histogram* news = nullptr;
};

// The store of one request, each query timed; a query's answer marks the request's data
// ready, so what follows counts as its rendering.
class SiteMetrics::TimedStore final : public ArticleStore {
 public:
  TimedStore(std::unique_ptr<ArticleStore> inner, SiteMetrics& m, metrics::RequestRecord* rec)
      : inner_(std::move(inner)), m_(m), rec_(rec) {}

  // Runs one query and passes its result on unchanged. The query must return a pair whose second
  // member is the error.
  template <class Query>
  std::invoke_result_t<Query> Timed(prometheus::Histogram& h, Query&& query) {
    const Clock::time_point start = Clock::now();
    auto result = query();
    // Observed before the error is looked at, so failed queries count in the durations too.
    h.Observe(Seconds(start));
    if (result.second) {
      m_.CountError("database", result.second.Kind());
    } else if (rec_ != nullptr) {
      // Only success marks the data ready; after a failure SiteHandler must not take the resulting
      // 500 for a failed rendering.
      rec_->DataReady();
    }
    return result;
  }

  base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(const base::Time& day) override {
    return Timed(*m_.queries_->day, [&] { return inner_->ArticlesForDay(day); });
  }
  base::Result<model::DisplayArticle> ArticleByID(std::int64_t id,
                                                  const std::string& slug) override {
    return Timed(*m_.queries_->article, [&] { return inner_->ArticleByID(id, slug); });
  }
  base::Result<std::vector<model::DisplayArticle>> LatestArticles(std::int64_t limit) override {
    return Timed(*m_.queries_->latest, [&] { return inner_->LatestArticles(limit); });
  }
  base::Result<std::vector<model::ArticleLink>> NewsSince(const base::Time& since,
                                                          std::int64_t limit) override {
    return Timed(*m_.queries_->news, [&] { return inner_->NewsSince(since, limit); });
  }
  base::Result<model::DayNeighbours> Neighbours(const base::Time& day) override {
    return Timed(*m_.queries_->neighbours, [&] { return inner_->Neighbours(day); });
  }
  base::Result<std::vector<model::ArticleLink>> ArticleLinksSince(const base::Time& since,
                                                                  std::int64_t limit) override {
    return Timed(*m_.queries_->links, [&] { return inner_->ArticleLinksSince(since, limit); });
  }

 private:
  std::unique_ptr<ArticleStore> inner_;
  SiteMetrics& m_;
  metrics::RequestRecord* rec_;
};

SiteMetrics::SiteMetrics(std::uint16_t site_port)
    : registry_(std::make_shared<prometheus::Registry>()),
      http_(*registry_, "trelovanik_http"),
      process_(std::make_shared<metrics::ProcessCollector>("trelovanik_http", site_port)),
      queries_(std::make_unique<Queries>(*registry_)) {
  // Which build answers: a constant 1 carrying the version and the commit (see
  // internal/server/CMakeLists.txt), for dashboards and for telling the hosts of a rollout
  // apart.
  prometheus::BuildGauge()
      .Name("trelovanik_web_build_info")
      .Help("The server's version and commit; always 1.")
      .Register(*registry_)
      .Add({{"version", WEB_VERSION}, {"commit", WEB_COMMIT}})
      .Set(1);
}

// Defined here because destroying queries_ needs the complete Queries type, which the header
// lacks.
SiteMetrics::~SiteMetrics() = default;

// An unknown source, kind 0 or a kind beyond the table is ignored, so no call can index outside
// by_kind or follow a null pointer. The table is fixed after construction and the counters are
// atomic, so concurrent requests need no lock.
void SiteMetrics::CountError(std::string_view source, base::ErrorKind kind) {
  std::size_t s = 0;
  while (s < kSources.size() && kSources[s] != source) ++s;
  const auto k = static_cast<std::size_t>(kind);
  if (s == kSources.size() || k == 0 || k >= kKinds) return;
  queries_->by_kind[s][k]->Increment();
}

StoreFactory SiteMetrics::Store(StoreFactory inner) {
  return [this, inner = std::move(inner)]() -> base::Result<std::unique_ptr<ArticleStore>> {
    // Pages call the factory straight from the handler's start, before anything waited: the
    // record is this request's.
    metrics::RequestRecord* rec = metrics::HTTPMetrics::Current();
    auto [store, err] = inner();
    if (err || store == nullptr) {
      CountError("database", err ? err.Kind() : base::ErrorKind::kInternal);
      return {std::move(store), std::move(err)};
    }
    return {std::make_unique<TimedStore>(std::move(store), *this, rec), base::Error()};
  };
}

RouteDecorator SiteMetrics::Routes() {
  return [this](const std::string& route, http::Handler h) {
    return http_.Route(route,
                       [this, h = std::move(h)](http::ResponseWriter& w, http::Request& req) {
                         metrics::RequestRecord* rec = metrics::HTTPMetrics::Current();
                         h(w, req);
                         // After the query answered, only a failed rendering turns the reply into a
                         // 500 (one that fails after output began keeps its 200 and is not seen
                         // here).
                         if (rec != nullptr && rec->HasData() && rec->Status() >= 500) {
                           CountError("render", base::ErrorKind::kTemplate);
                         }
                       });
  };
}

http::Handler SiteMetrics::SiteHandler(const router::Router& routes) {
  return http_.Wrap(
      [r = &routes](http::ResponseWriter& w, http::Request& req) { r->ServeHTTP(w, req); });
}

// Answers 200 "ok" when a fresh login and one statement succeed, otherwise 503 with the error's
// text. The steps stop at the first failure, and err holds that one.
void SiteMetrics::Health(http::ResponseWriter& w, http::Request&) {
  // A stored answer would hide the present state of the database from the prober.
  w.header().Set("Cache-Control", "no-store");
  const Clock::time_point start = Clock::now();
  // A handle of its own with a short login deadline, whatever PGCONNECT_TIMEOUT says; a
  // later keyword wins over the environment.
  auto [db, err] = sql::Open(
      "postgres", database::psqlInfo() + " connect_timeout=" + std::to_string(kHealthLoginSeconds));
  if (!err) {
    auto [stmt, perr] = db->Prepare("select 1");
    err = std::move(perr);
    if (!err) {
      std::int64_t one = 0;
      err = stmt->QueryRow({}).Scan(one);
    }
    // The probe's answer is in; a failing Terminate changes nothing about it.
    (void)db->Close();
  }
  // Failed checks are observed as well, and the time includes closing the handle.
  queries_->login.Observe(Seconds(start));
  if (err) {
    CountError("health", err.Kind());
    http::ErrorReply(w, err.Text(), 503);
    return;
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write("ok\n");  // a prober that went away leaves nobody to tell
}

http::Handler SiteMetrics::ListenerHandler() {
  http::Handler exposition = metrics::ExpositionHandler({registry_, process_});
  return [this, exposition = std::move(exposition)](http::ResponseWriter& w, http::Request& req) {
    if (req.path == "/metrics") {
      exposition(w, req);
    } else if (req.path == "/healthz") {
      Health(w, req);
    } else if (req.path == "/livez") {
      // The balancer's check: this process answers, whatever the database does (a database
      // down everywhere must not take every front end out of rotation).
      w.header().Set("Cache-Control", "no-store");
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write("ok\n");  // a prober that went away leaves nobody to tell
    } else {
      http::ErrorReply(w, "404 page not found", 404);
    }
  };
}

}  // namespace server
