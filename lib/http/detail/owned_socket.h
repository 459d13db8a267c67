// Wraps a descriptor the server accepted itself (accept4, already non-blocking) in an Asio
// socket of its loop, telling Asio what it cannot know from the descriptor: that it is
// non-blocking (no ioctl before the first wait) and that no duplicate of it exists, so its
// close needs no epoll_ctl(DEL) before it (closing removes it from the loop's epoll). And the
// loop's note of whether a read may find bytes, which lets an idle connection wait for its
// next request without a read that is known to find nothing.
#pragma once

#include <unistd.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace http::detail {

namespace readiness {
// Asio's epoll reactor keeps, per descriptor, whether a read tried at once may find bytes:
// set by every readiness edge the loop sees, and read by async_read_some, which then tries
// the read before waiting. Nothing but the reactor clears it (it does so only at the end of
// the stream), so after a read that drained the socket the next async_read_some would still
// try a read that finds nothing. The member is private: it is named through an explicit
// instantiation, where access is not checked.
using State = boost::asio::detail::epoll_reactor::descriptor_state;
struct Tag {
  using Type = bool (State::*)[boost::asio::detail::epoll_reactor::max_ops];
  friend Type Member(Tag);
};
template <typename T, typename T::Type M>
struct Name {
  friend typename T::Type Member(T) { return M; }
};
template struct Name<Tag, &State::try_speculative_>;
}  // namespace readiness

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

  // Whether a read on `sock` may find bytes: false only after NoteDrained with no readiness
  // edge seen by the loop since.
  static bool MayRead(boost::asio::ip::tcp::socket& sock) {
    auto* state = (sock.*(&OwnedSocket::impl_)).get_implementation().reactor_data_;
    if (state == nullptr) return true;
    return (state->*Member(readiness::Tag{}))[boost::asio::detail::epoll_reactor::read_op];
  }
  // A read on `sock` just drained it (it found fewer bytes than it had room for, or none):
  // call it right after that read, on the loop's thread, before the loop looks for readiness
  // again; a later edge sets the note back. Then async_read_some waits for the edge instead
  // of trying a read first (and a readiness wait, async_wait, would cost an epoll_ctl).
  static void NoteDrained(boost::asio::ip::tcp::socket& sock) {
    auto* state = (sock.*(&OwnedSocket::impl_)).get_implementation().reactor_data_;
    if (state == nullptr) return;
    (state->*Member(readiness::Tag{}))[boost::asio::detail::epoll_reactor::read_op] = false;
  }
};

}  // namespace http::detail
