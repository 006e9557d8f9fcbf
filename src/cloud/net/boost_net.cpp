// The compiled parts of the networking libraries, built once here instead of in every file that
// includes them (their headers skip these parts under the definitions that the quorvex_boost_net
// library gives to everything that links it).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
