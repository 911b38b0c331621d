// Boost.URL's url_base.ipp includes <iostream> and uses nothing of it; the
// stream initialiser that header puts in the unit would pull the C++
// library's locale and stream machinery (some 400 KB) into the router
// binary. <istream> and <ostream> give what the code uses, and libstdc++'s
// include guard of <iostream> keeps the rest out.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
