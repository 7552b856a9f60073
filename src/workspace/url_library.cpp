// The compiled part of the URL parser, built once for every program that links this folder.
// Other folders link palvero_workspace for it instead of compiling it again.
#include <boost/url/src.hpp>
