// What the shell's command line settles before the first command runs.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace kel::sh {

struct configuration {
    // The node through which the shell enters the cluster.
    boost::asio::ip::tcp::endpoint daemon{boost::asio::ip::make_address_v4("127.0.0.1"), 2836};
    // When not empty, the complete text of one command to run without a
    // prompt, bytes exactly as given (zero bytes and line ends included).
    std::string input;
};

}  // namespace kel::sh
