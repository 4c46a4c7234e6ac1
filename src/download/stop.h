#pragma once
// A failure that ends the whole run, handed up to the program's entry instead of ending it here.
#include <boost/system/result.hpp>

#include <string>

// Named only: the callers of make_client include http/client.h, the other users of Stop need not.
namespace quillmoor::http {
class Client;
}

namespace quillmoor::download {

// The program's own words for what could not be done, and what caused it.
struct Stop {
  std::string words;
  std::string cause;
};

// A value, or the stop that took its place.
template <class T>
using Result = boost::system::result<T, Stop>;

// A client with the default profile, made for one request; a client that cannot be made stops the
// run, since no request of any file could be sent either.
Result<http::Client> make_client();

}  // namespace quillmoor::download
