#pragma once
// A failure that ends the whole run, handed up to the program's entry instead of ending it here.
#include <boost/system/result.hpp>

#include <string>

// Named only: the callers of no_client include http/client.h, the other users of Stop need not.
namespace quillmoor::http {
struct Error;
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

// The stop for clients that cannot be made (TLS cannot be set up, `error`): no request of any file
// could be sent either.
Stop no_client(const http::Error& error);

}  // namespace quillmoor::download
