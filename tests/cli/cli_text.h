#pragma once
// What the program tests read in a child's output, and a port to give a
// broker of the test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarvex::test {

// The lines of `text`, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The value of the JSON string field `name` in `object`; empty when absent
// or not ended. The values the tests look at (ids, states, reply lines)
// hold no escapes.
inline std::string json_field(const std::string& object, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const std::size_t at = object.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + key.size();
    const std::size_t end = object.find('"', start);
    return end == std::string::npos ? std::string() : object.substr(start, end - start);
}

// A TCP port on 127.0.0.1 that was free a moment ago; -1 when none was had.
inline int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

} // namespace tarvex::test
