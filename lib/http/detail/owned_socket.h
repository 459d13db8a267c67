// Wraps a descriptor the server accepted itself (accept4, already non-blocking) in an Asio
// socket of its loop, telling Asio what it cannot know from the descriptor: that it is
// non-blocking (no ioctl before the first wait) and that no duplicate of it exists, so its
// close needs no epoll_ctl(DEL) before it (closing removes it from the loop's epoll).
#pragma once

#include <unistd.h>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace http::detail {

class OwnedSocket : public boost::asio::ip::tcp::socket {
 public:
  // `fd` becomes the socket's (it is closed here when it cannot be registered); false then.
  static bool Wrap(boost::asio::ip::tcp::socket& sock, const boost::asio::ip::tcp& protocol, int fd,
                   boost::system::error_code& ec) {
    sock.assign(protocol, fd, ec);  // registers it with the loop's epoll
    if (ec) {
      ::close(fd);
      return false;
    }
    // The socket's implementation is a protected member: reached through this derived
    // class's name, on the base object (no cast to a type the object is not).
    auto& impl = (sock.*(&OwnedSocket::impl_)).get_implementation();
    namespace ops = boost::asio::detail::socket_ops;
    impl.state_ =
        static_cast<ops::state_type>((impl.state_ & ~ops::possible_dup) | ops::non_blocking);
    return true;
  }
};

}  // namespace http::detail
