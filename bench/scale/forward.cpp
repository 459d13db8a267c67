// TCP forwarder for bench/scale/run's direct runs: listens on LISTEN-ADDR:PORT and joins every
// accepted connection to a new connection to TARGET-ADDR:PORT, bytes passed both ways
// unchanged. It stands where PgBouncer stands in the pooled runs (a front end's
// 127.0.0.1:5432, which the server cannot be told to leave), but pools nothing: every page
// still logs in to PostgreSQL itself.
//   bench_scale_forward LISTEN-ADDR PORT TARGET-ADDR PORT
#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buf(16384);
  for (;;) {
    auto [rerr, n] = co_await from->async_read_some(asio::buffer(buf), kNoThrow);
    if (rerr) break;
    auto [werr, m] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kNoThrow);
    if (werr) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->shutdown(tcp::socket::shutdown_receive, ignored);
}

asio::awaitable<void> Join(tcp::socket client, tcp::endpoint target) {
  auto a = std::make_shared<tcp::socket>(std::move(client));
  auto b = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto [err] = co_await b->async_connect(target, kNoThrow);
  if (err) co_return;
  boost::system::error_code ignored;
  a->set_option(tcp::no_delay(true), ignored);
  b->set_option(tcp::no_delay(true), ignored);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, Pump(a, b), asio::detached);
  asio::co_spawn(ex, Pump(b, a), asio::detached);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, tcp::endpoint target) {
  for (;;) {
    auto [err, s] = co_await acceptor.async_accept(kNoThrow);
    if (err) continue;
    asio::co_spawn(acceptor.get_executor(), Join(std::move(s), target), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LISTEN-ADDR PORT TARGET-ADDR PORT\n", argv[0]);
    return 2;
  }
  boost::system::error_code ec;
  const auto listen_addr = asio::ip::make_address(argv[1], ec);
  const auto target_addr = ec ? asio::ip::address() : asio::ip::make_address(argv[3], ec);
  if (ec) {
    std::fprintf(stderr, "forward: bad address: %s\n", ec.message().c_str());
    return 2;
  }
  const tcp::endpoint target(target_addr, static_cast<unsigned short>(std::atoi(argv[4])));
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(listen_addr, static_cast<unsigned short>(std::atoi(argv[2])));
  if (acceptor.open(at.protocol(), ec) ||
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec) || acceptor.bind(at, ec) ||
      acceptor.listen(1024, ec)) {
    std::fprintf(stderr, "forward: cannot listen on %s:%s: %s\n", argv[1], argv[2],
                 ec.message().c_str());
    return 1;
  }
  asio::co_spawn(io, Accept(acceptor, target), asio::detached);
  io.run();
  return 0;
}
