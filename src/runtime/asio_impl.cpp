// The one translation unit that compiles Asio's and Boost.Process's implementation
// (BOOST_ASIO_SEPARATE_COMPILATION is set for every target).
#include <boost/asio/impl/src.hpp>
#include <boost/process/v2/src.hpp>
