// The TLS part of Boost.Asio, compiled once (separate compilation; the rest of Asio and Beast
// is compiled by the core library).
#include <boost/asio/ssl/impl/src.hpp>
