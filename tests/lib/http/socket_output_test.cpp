// Sending a reply's parts on a socket: every part arrives, in order, however many there are
// and however little the socket takes at a time.
#include "lib/http/detail/socket_output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(SendAll, EveryPartArrivesInOrder) {
  for (const std::size_t count : {1u, 6u, 8u, 9u, 20u}) {
    SCOPED_TRACE(count);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    // Parts large enough that the socket takes them in several sends, and an empty one.
    std::vector<std::string> texts;
    std::vector<std::string_view> parts;
    std::string want;
    for (std::size_t i = 0; i < count; ++i) {
      texts.push_back(i == 2 ? "" : std::string(70'000 + i, static_cast<char>('a' + i % 26)));
    }
    for (const auto& t : texts) {
      parts.push_back(t);
      want += t;
    }
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t r; (r = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, r);
    });
    EXPECT_TRUE(
        http::detail::SendAll(sv[0], parts.data(), parts.size(), http::detail::Clock::now() + 10s));
    ::close(sv[0]);
    reader.join();
    ::close(sv[1]);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

}  // namespace
