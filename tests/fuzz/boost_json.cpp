// Boost.JSON in its header-only form, compiled once for the fuzz tree so that the parser is
// instrumented along with the code that uses it.
#include <boost/json/src.hpp>
