// Boost.JSON and Boost.URL compiled into the fuzz build, with its instrumentation, in place of
// the shared libraries the agent links: libFuzzer then sees coverage inside their grammars.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
